/*
 * Turns the body of a Gemini reply into an AnalysisReport. Parsing yields two JSON objects: the
 * outer response, which is also searched for citations and token usage, and the structured data
 * found in its text blocks. Validation checks that data against the request, and mapping then
 * copies it field by field into the report, adding what comes from the request itself. The field
 * readers treat a missing list as empty but throw on a missing required text, so one bad field
 * stops the whole mapping. The small helpers at the top accept JSON of any shape, which lets the
 * callers look up keys without checking types first.
 */
#include "ai/services/gemini_response.h"

#include <set>
#include <tuple>

#include <QDateTime>
#include <QFileInfo>

#include "ai/services/gemini_analysis_provider.h"
#include "core/hashing.h"
#include "core/text.h"

namespace qimu {

namespace {

const QString SCHEMA = QStringLiteral("schema");
// Stands in for any colour that is not exactly # and six hex digits.
const QString DEFAULT_HEX = QStringLiteral("#8B6B57");
// Added to the limitations of a trend report made without search; the exact text also serves to
// detect that it is already there.
const QString NO_SEARCH_NOTICE = QStringLiteral("未启用联网检索，趋势结论需进一步验证。");
const QString NO_SOURCE_WARNING = QStringLiteral("本次Google Search未返回可展示来源。");

GeminiAnalysisError schema_error(const QString& message) { return GeminiAnalysisError(message, SCHEMA); }

// Null when the map is not an object or lacks the key. A key that holds JSON null still gives a
// pointer, so callers that care must test for null themselves. The pointer refers into the map and
// lasts only as long as the map is left unchanged.
const Json* member(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// The temporary UTF-8 bytes live until the end of the full expression, so the pointer passed on is
// valid for the whole lookup.
const Json* member(const Json& map, const QString& key) { return member(map, key.toUtf8().constData()); }

// A value where a text is expected: texts as they are, nothing for null, everything else printed.
QString text_of(const Json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return from_std(value->get_ref<const std::string&>());
    return json_value_text(*value);
}

QString lower_text(const Json& map, const char* key) { return text_of(member(map, key)).toLower(); }

// Tests the JSON type, not the value: 3 passes, while 3.0 and "3" do not.
bool is_integer(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Strips each item and drops the blank ones, so ["a", " ", null] gives one text. A value that is
// not a list gives an empty result rather than an error.
QStringList texts_of_list(const Json& list) {
    QStringList out;
    if (!list.is_array()) return out;
    for (const Json& item : list) {
        const QString text = python_strip(text_of(&item));
        if (!text.isEmpty()) out.append(text);
    }
    return out;
}

// The text must be a real JSON string. With any_type the block's type is ignored; otherwise it
// must be "text" in any letter case.
bool is_text_block(const Json& block, bool any_type) {
    if (!block.is_object()) return false;
    const Json* text = member(block, "text");
    if (!text || !text->is_string()) return false;
    return any_type || lower_text(block, "type") == QLatin1String("text");
}

// Last-resort search through the whole tree. A matching block is taken whole and not searched
// further, so text nested inside it is not collected twice.
void walk_text_blocks(const Json& value, std::vector<Json>& out) {
    if (value.is_object()) {
        const QString type = lower_text(value, "type");
        const Json* text = member(value, "text");
        if ((type == QLatin1String("text") || type == QLatin1String("output_text")) && text && text->is_string()) {
            out.push_back(value);
            return;
        }
        for (const auto& [key, child] : value.items()) walk_text_blocks(child, out);
    } else if (value.is_array()) {
        for (const Json& child : value) walk_text_blocks(child, out);
    }
}

// Gathers citations from anywhere in a response. The walk finds the annotation lists and pairs
// each with the text of the object holding it; offer then checks, normalises and stores one entry.
struct CitationWalk {
    std::vector<GeminiCitationAnnotation> out;
    // Address, start and end of each citation already stored. The same address cited at another
    // range counts as a new citation.
    std::set<std::tuple<QString, int, int>> seen;

    void offer(const Json& entry, const QString& block_text) {
        // The fields may sit directly in the entry or in a nested url_citation object; the nested
        // one is preferred when present.
        const Json* nested = member(entry, "url_citation");
        const Json& candidate = nested && nested->is_object() ? *nested : entry;
        QString kind = lower_text(entry, "type");
        if (kind.isEmpty()) kind = lower_text(candidate, "type");
        // An entry with no type at all is still accepted, as the address check below decides; one
        // with some other type is left out.
        if (!kind.isEmpty() && kind != QLatin1String("citation") && kind != QLatin1String("url_citation")) return;
        QString url = python_strip(text_of(member(candidate, "url")));
        if (url.isEmpty()) url = python_strip(text_of(member(candidate, "uri")));
        if (url.isEmpty()) return;

        long long start = 0;
        long long end = 0;
        // Makes 0 <= start <= end hold: a negative start becomes 0, and a range of 10 to 4 becomes
        // 10 to 10, which quotes nothing. If either offset is not a whole number both go back to
        // 0, so the source is kept without a quote.
        try {
            const Json* s = member(candidate, "start_index");
            const Json* e = member(candidate, "end_index");
            start = std::max(0LL, s && !s->is_null() ? whole_number(*s) : 0LL);
            end = std::max(start, e && !e->is_null() ? whole_number(*e) : 0LL);
        } catch (const AnalysisError&) {
            start = end = 0;
        }
        // Offsets past any real text are clamped so they still fit an int.
        start = std::min(start, 1LL << 30);
        end = std::min(end, 1LL << 30);
        // Duplicates are judged after clamping and before the quote is cut, so the first entry for
        // a range is kept along with its title.
        const auto key = std::make_tuple(url, int(start), int(end));
        if (!seen.insert(key).second) return;

        QString cited;
        if (!block_text.isEmpty() && end > start) {
            // Offsets are first read as code points. Only when the end lies past the last code
            // point are they read as UTF-8 bytes. For "中文ab" (4 code points, 8 bytes), 0 to 3
            // gives "中文a", while 0 to 6 cannot be code points and gives the first six bytes, "中文".
            const QList<uint> points = block_text.toUcs4();
            if (end <= points.size()) {
                cited = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + start),
                                          qsizetype(end - start));
            } else {
                cited = utf8_slice_dropping_broken(block_text, int(start), int(end));
            }
        }
        out.push_back(
            {url, python_strip(text_of(member(candidate, "title"))), int(start), int(end), python_strip(cited)});
    }

    // Visits every object and array depth first; plain values end the recursion.
    void walk(const Json& value) {
        if (value.is_array()) {
            for (const Json& child : value) walk(child);
            return;
        }
        if (!value.is_object()) return;
        const Json* text = member(value, "text");
        // The offsets in an annotation count from the start of this text, so it must come from the
        // same object as the annotation list.
        const QString block_text =
            text && text->is_string() ? from_std(text->get_ref<const std::string&>()) : QString();
        const Json* entries = member(value, "annotations");
        // An empty annotations list counts as absent, which gives citations a chance.
        if (!entries || !json_truthy(*entries)) entries = member(value, "citations");
        if (entries && entries->is_array())
            for (const Json& entry : *entries)
                if (entry.is_object()) offer(entry, block_text);
        // The two lists were dealt with above; walking into them again would offer nested entries
        // without their text.
        for (const auto& [key, child] : value.items())
            if (key != "annotations" && key != "citations") walk(child);
    }
};

// An unknown module is shown by its key, so messages and the report never lack a title because of
// a missing table entry.
QString module_title(const QString& module) {
    const auto it = MODULE_TITLES.find(module);
    return it == MODULE_TITLES.end() ? module : it->second;
}

// Whether every number 1..count is among the whole-number image_index values of the maps.
bool covers_images(const Json& list, int count) {
    // A set, because the same image may appear in several items. With count 3, indices 1, 2, 2 and
    // 5 fail since 3 is missing; the extra 5 does no harm.
    std::set<long long> found;
    for (const Json& item : list) {
        const Json* index = member(item, "image_index");
        if (index && is_integer(*index)) found.insert(index->get<long long>());
    }
    for (int i = 1; i <= count; ++i)
        if (!found.count(i)) return false;
    return true;
}

// Counts the non-blank content lines of the last step whose label contains the marker. Earlier
// matching steps are ignored, not added up. No matching step, no content, or content that is not a
// list all give 0.
int non_blank_lines_of_last_step(const Json& chain, const QString& marker) {
    const Json* last = nullptr;
    for (const Json& step : chain)
        if (step.is_object() && text_of(member(step, "label")).contains(marker)) last = &step;
    if (!last) return 0;
    const Json* content = member(*last, "content");
    return content ? int(texts_of_list(*content).size()) : 0;
}

// Profile names are compared stripped and in lower case. An unknown profile is returned stripped
// but with its own letter case.
QString model_profile_label(const QString& profile) {
    const QString key = python_strip(profile).toLower();
    for (const auto& [name, entry] : GEMINI_ANALYSIS_MODEL_PROFILES)
        if (name == key) return entry.label;
    return python_strip(profile);
}

}  // namespace

// QString::size counts UTF-16 units, so a character outside the basic plane would count as two.
// Counting code points makes each such character one, which the length checks on summaries and
// names depend on.
int code_point_count(const QString& text) { return int(text.toUcs4().size()); }

// Cuts a byte range out of the UTF-8 form of the text and decodes it, leaving out characters the
// range cuts through. For "中ab" (bytes E4 B8 AD 61 62), 1 to 4 starts inside the first character:
// B8 and AD are dropped and "a" remains.
QString utf8_slice_dropping_broken(const QString& text, int start, int end) {
    const QByteArray bytes = text.toUtf8();
    // start is clamped first because it is the lower bound for end; std::clamp needs its lower
    // bound to be no greater than its upper one.
    start = std::clamp(start, 0, int(bytes.size()));
    end = std::clamp(end, start, int(bytes.size()));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    std::u32string out;
    int i = start;
    while (i < end) {
        const unsigned char lead = p[i];
        int length = 0;
        char32_t point = 0;
        // The smallest code point that needs this many bytes. Anything below it was written longer
        // than necessary, which UTF-8 forbids.
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, point = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, point = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, point = lead & 0x07, minimum = 0x10000;
        }
        // length is still 0 for a stray continuation byte or an impossible lead byte. A sequence
        // that would run past end is not whole either, so no byte outside the range is read.
        bool whole = length > 0 && i + length <= end;
        for (int k = 1; whole && k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                whole = false;
            else
                point = (point << 6) | (p[i + k] & 0x3F);
        }
        // Surrogates and values above 10FFFF are not characters, even when their bytes are well
        // formed.
        if (whole && point >= minimum && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF)) {
            out.push_back(point);
            i += length;
        } else {
            ++i;  // a broken byte is dropped on its own; whatever follows is read afresh
        }
    }
    return QString::fromStdU32String(out);
}

// Returns the part between the two slashes and the next slash, question mark or hash, with its
// port and letter case kept: "//Host:80/p?q" after the scheme gives "Host:80". It is empty when
// the scheme is malformed or the slashes are missing.
QString url_network_location(const QString& url) {
    const QString text = python_strip(url);
    const qsizetype colon = text.indexOf(u':');
    // A colon at 0 or none at all means there is no scheme. Passing this test also proves the text
    // is not empty, so reading its first character is valid.
    if (colon <= 0 || !text.at(0).isLetter() || text.at(0).unicode() > 0x7F) return {};
    for (qsizetype i = 0; i < colon; ++i) {
        // Letters and digits are limited to ASCII, since isLetterOrNumber alone would also accept
        // those of other scripts.
        const QChar c = text.at(i);
        if (c.unicode() > 0x7F || !(c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.')) return {};
    }
    const QString rest = text.mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//"))) return {};
    qsizetype stop = rest.size();
    for (const QChar c : {u'/', u'?', u'#'}) {
        // The search starts after the two leading slashes; from 0 it would find the first of them
        // and stop there.
        const qsizetype at = rest.indexOf(c, 2);
        if (at >= 0) stop = std::min(stop, at);
    }
    return rest.mid(2, stop - 2);
}

// ---------------------------------------------------------------------------------------------
// Parsing.

std::pair<Json, Json> GeminiAnalysisProvider::_parse_structured_body(const QByteArray& body, const QString& api_key) {
    // The result is the outer response first and the structured data second. Every failure to read
    // either one is reported as a schema error, apart from the unfinished statuses below, which
    // have their own kinds.
    Json response;
    try {
        response = parse_json(body);
    } catch (const std::exception&) {
        throw schema_error(QStringLiteral("Google 请求成功，但结构化响应无法解析。"));
    }
    if (!response.is_object()) throw schema_error(QStringLiteral("Google 返回的结构化响应类型无效。"));

    // Checked before any text is read, so partial output of a failed or incomplete run is never
    // parsed as an answer.
    const QString status = lower_text(response, "status");
    if (status == QLatin1String("failed") || status == QLatin1String("canceled") ||
        status == QLatin1String("cancelled") || status == QLatin1String("incomplete")) {
        const Json details = _google_error_details(response, api_key);
        // Without a message from the service, the status itself is put into the error text.
        const QString message = from_std(details["message"].get<std::string>());
        // Both spellings of a cancelled run lead to the same error kind; failed and incomplete
        // runs are reported as service errors.
        const bool cancelled = status == QLatin1String("canceled") || status == QLatin1String("cancelled");
        throw GeminiAnalysisError(QStringLiteral("Gemini 分析未完成：") +
                                      (message.isEmpty() ? QStringLiteral("Interactions 状态为 ") + status : message),
                                  cancelled ? QStringLiteral("cancelled") : QStringLiteral("service"), 0,
                                  from_std(details["status"].get<std::string>()), details);
    }

    const std::vector<Json> blocks = _model_text_blocks(response);
    if (blocks.empty()) throw schema_error(QStringLiteral("Google 请求已完成，但响应中没有结构化文本。"));
    // One JSON document may be spread over several blocks. They are joined exactly as they are and
    // stripped only afterwards, because a space at the edge of a block may belong to a string
    // value.
    QString joined;
    for (const Json& block : blocks) joined += from_std(block["text"].get<std::string>());
    const QString text = python_strip(joined);
    // A reply wrapped in a code fence is refused rather than unwrapped, as it shows that the
    // schema was not followed.
    if (text.startsWith(QLatin1String("```")))
        throw schema_error(QStringLiteral("Gemini 未按 JSON Schema 返回结构化数据。"));

    Json data;
    try {
        data = parse_json(text.toUtf8());
    } catch (const std::exception&) {
        throw schema_error(QStringLiteral("Gemini JSON Schema 响应解析失败，请手动重试。"));
    }
    // A list or a single value is valid JSON too, but all later steps look fields up by key.
    if (!data.is_object()) throw schema_error(QStringLiteral("Gemini JSON Schema 响应不是对象。"));
    return {std::move(response), std::move(data)};
}

// Tries three places, from the most exact to the loosest, and stops at the first that gives text.
// Each block returned has a string under "text", which the parser reads without checking again.
std::vector<Json> GeminiAnalysisProvider::_model_text_blocks(const Json& response) {
    std::vector<Json> blocks;
    if (const Json* steps = member(response, "steps"); steps && steps->is_array()) {
        for (const Json& step : *steps) {
            if (!step.is_object() || lower_text(step, "type") != QLatin1String("model_output")) continue;
            const Json* content = member(step, "content");
            if (!content || !content->is_array()) continue;
            // Collected per step, so that an output without text does not wipe out the blocks of
            // an earlier one.
            std::vector<Json> found;
            for (const Json& block : *content)
                if (is_text_block(block, false)) found.push_back(block);
            // The last model output holding text is the answer; earlier ones are drafts.
            if (!found.empty()) blocks = std::move(found);
        }
    }
    if (!blocks.empty()) return blocks;

    // Here a block's type does not matter, as the key already says it is output. Blocks found
    // under several of these keys are all kept, in this order.
    for (const char* key : {"output", "outputs", "content"}) {
        const Json* value = member(response, key);
        if (!value) continue;
        if (value->is_object()) {
            if (is_text_block(*value, true)) blocks.push_back(*value);
        } else if (value->is_array()) {
            for (const Json& block : *value)
                if (is_text_block(block, true)) blocks.push_back(block);
        }
    }
    if (!blocks.empty()) return blocks;

    // Nothing in the known places, so any block in the tree marked as text or output_text will do.
    walk_text_blocks(response, blocks);
    return blocks;
}

// Covers the whole response, not just the blocks chosen as the answer, so citations attached to
// other steps are found as well.
std::vector<GeminiCitationAnnotation> GeminiAnalysisProvider::_citation_annotations(const Json& response) {
    CitationWalk walk;
    walk.walk(response);
    return std::move(walk.out);
}

// ---------------------------------------------------------------------------------------------
// Validation.

void GeminiAnalysisProvider::_validate_structured_data(const Json& data, const AnalysisRequest& request) {
    // Only the presence of these keys is checked here; a null value passes. The check must come
    // first, because the lookups with data[...] below are on a const object and need the key to
    // exist.
    static const char* const REQUIRED[] = {"report_title",
                                           "module_type",
                                           "analysis_type",
                                           "scope",
                                           "executive_summary",
                                           "key_findings",
                                           "sections",
                                           "case_studies",
                                           "evidence_items",
                                           "design_recommendations",
                                           "risks",
                                           "validation_plan",
                                           "limitations",
                                           "provider_disclaimer",
                                           "grounding_sources"};
    // All missing names are gathered first, so that one error lists them together.
    QStringList missing;
    for (const char* key : REQUIRED)
        if (!member(data, key)) missing.append(QString::fromLatin1(key));
    if (!missing.isEmpty())
        throw schema_error(QStringLiteral("Gemini 结构化响应缺少字段：") + missing.join(QStringLiteral("、")) +
                           QStringLiteral("。"));

    const QString module = request.module_key();
    // Guards against an answer written for another module: the rules below and the finished report
    // go by the request's module.
    if (text_of(member(data, "module_type")) != module)
        throw schema_error(QStringLiteral("Gemini 结构化响应的模块类型不匹配。"));

    const Json& sections = data["sections"];
    if (!sections.is_array() || sections.empty()) throw schema_error(QStringLiteral("Gemini 结构化响应没有完整章节。"));
    // Counts from 1, so the message names the section as a reader would count it.
    int number = 0;
    for (const Json& section : sections) {
        ++number;
        const QString prefix = QStringLiteral("Gemini 第 %1 个章节").arg(number);
        if (!section.is_object()) throw schema_error(prefix + QStringLiteral("类型无效。"));
        // At least eight code points after stripping, so a summary of blanks or a single word in
        // Chinese does not pass.
        if (code_point_count(python_strip(text_of(member(section, "summary")))) < 8)
            throw schema_error(prefix + QStringLiteral("摘要不完整。"));
        // Each list needs at least one non-blank text; [" "] fails just as [] does.
        for (const char* key : {"findings", "evidence", "recommendations", "risks"}) {
            const Json* list = member(section, key);
            if (!list || !list->is_array() || texts_of_list(*list).isEmpty())
                throw schema_error(prefix + QStringLiteral("缺少 ") + QString::fromLatin1(key) + QStringLiteral("。"));
        }
    }

    const int image_count = int(request.image_paths().size());
    // These two modules must discuss every picture. Each image number has to turn up in both the
    // evidence and the case studies; covering it in one of them is not enough.
    if ((module == MODULE_BRAND || module == MODULE_SELLING_POINTS) && image_count > 0) {
        const Json& evidence = data["evidence_items"];
        if (!evidence.is_array() || evidence.empty())
            throw schema_error(module_title(module) + QStringLiteral("响应缺少逐图证据。"));
        const Json& cases = data["case_studies"];
        if (!cases.is_array() || !covers_images(evidence, image_count) || !covers_images(cases, image_count))
            throw schema_error(module_title(module) + QStringLiteral("响应未覆盖全部图片编号。"));
    }

    if (module == MODULE_HOT_PRODUCT) {
        const Json* scores = member(data, "scores");
        if (!scores || !scores->is_array() || scores->size() != 5)
            throw schema_error(QStringLiteral("爆款 DNA 响应必须包含五项评分。"));
        // Holds the distinct scores. Five times 7 leaves one value and is refused below, while
        // four times 7 and one 8 leaves two and passes.
        std::set<long long> values;
        for (const Json& item : *scores) {
            const Json* score = member(item, "score");
            // The type test comes first because the reads after it need a whole number; a score
            // such as 7.5 or "7" is refused here.
            if (!score || !is_integer(*score) || score->get<long long>() < 0 || score->get<long long>() > 10)
                throw schema_error(QStringLiteral("爆款 DNA 五项评分必须位于 0～10。"));
            values.insert(score->get<long long>());
        }
        if (values.size() < 2) throw schema_error(QStringLiteral("爆款 DNA 五项评分缺少区分度。"));
    }

    if (module == MODULE_SELLING_POINTS) {
        const Json* names = member(data, "candidate_names");
        if (!names || !names->is_array() || names->size() != 3)
            throw schema_error(QStringLiteral("新款卖点响应必须包含三个候选命名。"));
        for (const Json& candidate : *names)
            if (!candidate.is_object() || code_point_count(python_strip(text_of(member(candidate, "name")))) != 2)
                throw schema_error(QStringLiteral("候选命名必须为两个汉字。"));
        // Pain points and supporting points are demanded only when the request has images; without
        // them the method chain may be missing.
        if (image_count > 0) {
            const Json* chain = member(data, "method_chain");
            if (!chain || !chain->is_array()) throw schema_error(QStringLiteral("新款卖点响应缺少卖点方法链。"));
            // Three non-blank entries are needed in the last matching step; three spread over
            // several steps do not count.
            if (non_blank_lines_of_last_step(*chain, QStringLiteral("痛点")) < 3)
                throw schema_error(QStringLiteral("新款卖点响应必须包含三个具体用户痛点。"));
            if (non_blank_lines_of_last_step(*chain, QStringLiteral("支撑卖点")) < 3)
                throw schema_error(QStringLiteral("新款卖点响应必须包含三个支撑卖点。"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Field readers.

QString GeminiAnalysisProvider::_required_string(const Json& map, const QString& key) {
    // A missing key and a text that is blank after stripping are treated alike: both throw, naming
    // the key.
    const Json* value = member(map, key);
    const QString text = value ? python_strip(json_loose_text(*value)) : QString();
    if (text.isEmpty()) throw schema_error(QStringLiteral("Gemini 结构化响应字段 ") + key + QStringLiteral(" 为空。"));
    return text;
}

// A missing key means an empty list, but a key with anything other than a list, null included,
// throws. Blank items are dropped silently.
QStringList GeminiAnalysisProvider::_strings(const Json& map, const QString& key) {
    const Json* value = member(map, key);
    if (!value) return {};
    if (!value->is_array())
        throw schema_error(QStringLiteral("Gemini 结构化响应字段 ") + key + QStringLiteral(" 类型无效。"));
    return texts_of_list(*value);
}

// Stricter than the text lists: a single item that is not an object rejects the whole field
// instead of being skipped.
std::vector<Json> GeminiAnalysisProvider::_objects(const Json& map, const QString& key) {
    const Json* value = member(map, key);
    if (!value) return {};
    if (!value->is_array())
        throw schema_error(QStringLiteral("Gemini 结构化响应字段 ") + key + QStringLiteral(" 类型无效。"));
    std::vector<Json> out;
    for (const Json& item : *value) {
        if (!item.is_object())
            throw schema_error(QStringLiteral("Gemini 结构化响应字段 ") + key + QStringLiteral(" 包含无效对象。"));
        out.push_back(item);
    }
    return out;
}

// Items that are not whole numbers are skipped without an error, and a value that is not a list
// gives none.
QList<long long> GeminiAnalysisProvider::_integers(const Json& value) {
    QList<long long> out;
    if (!value.is_array()) return out;
    for (const Json& item : value)
        if (is_integer(item)) out.append(item.get<long long>());
    return out;
}

QString GeminiAnalysisProvider::_safe_hex(const Json& value) {
    // Stripped and put in upper case first, so " #8b6b57" comes out as "#8B6B57". The short form
    // "#fff" has four characters, not seven, and gives the default colour.
    const QString text = python_strip(text_of(&value)).toUpper();
    if (text.size() != 7 || text.at(0) != u'#') return DEFAULT_HEX;
    for (qsizetype i = 1; i < 7; ++i) {
        const QChar c = text.at(i);
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return DEFAULT_HEX;
    }
    return text;
}

// Accepts http and https in any letter case, and only with a non-empty host part. Other schemes
// fail, so they do not become sources in the report.
bool GeminiAnalysisProvider::_safe_http_url(const QString& value) {
    const QString text = python_strip(value);
    const qsizetype colon = text.indexOf(u':');
    if (colon <= 0) return false;
    const QString scheme = text.left(colon).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    return !url_network_location(text).isEmpty();
}

// Hashes the inputs that define a request, so equal inputs give equal fingerprints. Images count
// by file name and order only: neither their folder nor their content changes the result.
QString GeminiAnalysisProvider::_fingerprint(const AnalysisRequest& request) {
    Json text = Json::object();
    for (const auto& [key, value] : request.text_inputs()) text[to_std(key)] = to_std(value);
    Json images = Json::array();
    for (const QString& path : request.image_paths()) images.push_back(to_std(QFileInfo(path).fileName()));
    Json selections = Json::object();
    for (const auto& [key, values] : request.selections()) {
        Json list = Json::array();
        for (const QString& v : values) list.push_back(to_std(v));
        selections[to_std(key)] = std::move(list);
    }
    Json payload = Json::object();
    payload["module"] = to_std(request.module_key());
    payload["text"] = std::move(text);
    payload["images"] = std::move(images);
    payload["selections"] = std::move(selections);
    payload["profile"] = to_std(request.model_profile());
    payload["search"] = request.use_google_search();
    JsonWriteStyle style = JsonWriteStyle::python_default();
    // Sorted keys make the hash independent of the order in which fields were set. Any change to
    // this style or to the payload keys changes the fingerprint of every request.
    style.sort_keys = true;
    return sha256_hex(to_json_text(payload, style));
}

// ---------------------------------------------------------------------------------------------
// Mapping.

std::pair<std::vector<AnalysisGroundingSource>, QStringList> GeminiAnalysisProvider::_map_sources(
    const Json& data, const std::vector<GeminiCitationAnnotation>& annotations, const AnalysisRequest& request) {
    Q_UNUSED(data);
    // Outside a trend request with search there are no sources, and no warning about their absence
    // either.
    if (request.module_key() != MODULE_TREND || !request.use_google_search()) return {};
    // Addresses in order of first citation, which fixes their numbers. The hash alone would not
    // keep that order.
    QStringList order;
    QHash<QString, QString> titles;
    for (const GeminiCitationAnnotation& annotation : annotations) {
        if (annotation.url.isEmpty()) continue;
        // Must be tested before the title is stored, since storing it makes the address known.
        if (!titles.contains(annotation.url)) order.append(annotation.url);
        titles[annotation.url] = annotation.title;  // the last title wins
    }
    std::vector<AnalysisGroundingSource> sources;
    // Taken once, so all sources of a report carry the same UTC time.
    const QString retrieved_at = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    int number = 0;
    for (const QString& url : order) {
        ++number;  // an unsafe address keeps its number, so the report's numbers stay those of the answer
        if (!_safe_http_url(url)) continue;
        const QString location = url_network_location(url);
        QString domain = location.toLower();
        if (domain.startsWith(QLatin1String("www."))) domain = domain.mid(4);
        const QString title = titles.value(url);
        AnalysisGroundingSourceFields fields;
        fields.source_id = QStringLiteral("source-%1").arg(number);
        fields.title = title.isEmpty() ? python_strip(location) : title;
        fields.domain = domain;
        fields.url = url;
        fields.cited_sections = {QStringLiteral("报告正文")};
        fields.retrieved_at = retrieved_at;
        sources.emplace_back(fields);
    }
    QStringList warnings;
    // Also given when addresses were cited but none passed the http check.
    if (sources.empty()) warnings.append(NO_SOURCE_WARNING);
    return {std::move(sources), warnings};
}

// Builds the whole report or throws; no half-filled report is returned. Content comes from data,
// token usage from response, and the module, brand context and other settings from the request, so
// the model cannot alter those.
AnalysisReport GeminiAnalysisProvider::_map_report(const Json& data, const Json& response,
                                                   const AnalysisRequest& request,
                                                   const std::vector<PreparedGeminiImage>& images, const QString& model,
                                                   const std::vector<GeminiCitationAnnotation>& annotations) {
    const QStringList& paths = request.image_paths();
    // Image numbers count from 1, so number 2 is paths[1]. A number that is missing, not whole or
    // out of range gives an empty path, not an error.
    const auto path_at = [&](const Json* index) -> QString {
        if (!index || !is_integer(*index)) return {};
        const long long n = index->get<long long>();
        return n >= 1 && n <= paths.size() ? paths.at(qsizetype(n - 1)) : QString();
    };

    AnalysisReportFields f;
    for (const Json& map : _objects(data, QStringLiteral("sections"))) {
        AnalysisSectionFields s;
        s.key = _required_string(map, QStringLiteral("key"));
        s.title = _required_string(map, QStringLiteral("title"));
        s.summary = _required_string(map, QStringLiteral("summary"));
        s.findings = _strings(map, QStringLiteral("findings"));
        s.evidence = _strings(map, QStringLiteral("evidence"));
        s.examples = _strings(map, QStringLiteral("examples"));
        s.recommendations = _strings(map, QStringLiteral("recommendations"));
        s.risks = _strings(map, QStringLiteral("risks"));
        s.confidence = _required_string(map, QStringLiteral("confidence"));
        // Without this key a null value is passed on and gives no numbers. Numbers outside 1 to
        // the image count are skipped and the section is kept.
        const Json* related = member(map, "related_image_indices");
        for (long long n : _integers(related ? *related : Json()))
            if (n >= 1 && n <= paths.size()) s.related_images.append(paths.at(qsizetype(n - 1)));
        f.sections.emplace_back(s);
    }

    for (const Json& map : _objects(data, QStringLiteral("evidence_items"))) {
        AnalysisEvidenceItemFields e;
        e.evidence_id = _required_string(map, QStringLiteral("evidence_id"));
        e.evidence_type = _required_string(map, QStringLiteral("evidence_type"));
        e.visible_fact = _required_string(map, QStringLiteral("visible_fact"));
        e.confidence = _required_string(map, QStringLiteral("confidence"));
        // Stays JSON null unless the number belongs to a prepared image, so the evidence cannot
        // point to a picture that was not there.
        e.image_index = nullptr;
        if (const Json* index = member(map, "image_index"); index && is_integer(*index)) {
            for (const PreparedGeminiImage& image : images) {
                // Compared with the number each prepared image carries, not with its place in the
                // vector, so the file name always belongs to that number.
                if (image.image_index() == index->get<long long>()) {
                    e.image_index = image.image_index();
                    e.filename = image.filename();
                    break;
                }
            }
        }
        e.related_findings = _strings(map, QStringLiteral("related_findings"));
        f.evidence_items.emplace_back(AnalysisEvidenceItem(e));
    }

    for (const Json& map : _objects(data, QStringLiteral("case_studies"))) {
        AnalysisCaseStudyFields c;
        // Fixed here: the model's own idea of the case type is not read.
        c.case_type = QStringLiteral("user_reference");
        c.title = _required_string(map, QStringLiteral("title"));
        c.image_path = path_at(member(map, "image_index"));
        // An empty path is kept empty; the case study stays in the report without a picture.
        c.file_name = c.image_path.isEmpty() ? QString() : QFileInfo(c.image_path).fileName();
        c.observed_signals = _strings(map, QStringLiteral("observed_signals"));
        c.learnings = _strings(map, QStringLiteral("learnings"));
        c.limitations = _strings(map, QStringLiteral("limitations"));
        f.case_studies.emplace_back(c);
    }

    // Done once here; the sources are moved into the report near the end, and their warnings go
    // ahead of the local ones.
    auto [sources, source_warnings] = _map_sources(data, annotations, request);

    for (const Json& map : _objects(data, QStringLiteral("opportunity_matrix"))) {
        // Filled by position, so the order of these reads must match the order of the fields in
        // the target type.
        f.opportunity_matrix.push_back(
            {_required_string(map, QStringLiteral("name")), _required_string(map, QStringLiteral("strength")),
             _required_string(map, QStringLiteral("opportunity")), _required_string(map, QStringLiteral("risk")),
             _required_string(map, QStringLiteral("confidence")), _required_string(map, QStringLiteral("action"))});
    }
    for (const Json& map : _objects(data, QStringLiteral("color_palette"))) {
        // A missing colour becomes null and then the default, so a bad hex value never stops the
        // report, whereas a missing name does.
        const Json* hex = member(map, "hex");
        f.color_palette.push_back({_required_string(map, QStringLiteral("name")), _safe_hex(hex ? *hex : Json()),
                                   _required_string(map, QStringLiteral("usage")),
                                   _required_string(map, QStringLiteral("pairing"))});
    }
    for (const Json& map : _objects(data, QStringLiteral("scores"))) {
        const QString name = _required_string(map, QStringLiteral("name"));
        const QString rationale = _required_string(map, QStringLiteral("rationale"));
        // A missing or null score becomes 0. One that cannot be read as a whole number is turned
        // into a schema error naming the field, so it is reported like other malformed answers.
        long long score = 0;
        if (const Json* value = member(map, "score"); value && !value->is_null()) {
            try {
                score = whole_number(*value);
            } catch (const AnalysisError&) {
                throw schema_error(QStringLiteral("Gemini 结构化响应字段 score 不是整数。"));
            }
        }
        f.scores.emplace_back(name, Json(score), rationale);
    }
    for (const Json& map : _objects(data, QStringLiteral("priority_actions")))
        f.priority_actions.emplace_back(_required_string(map, QStringLiteral("direction")),
                                        _required_string(map, QStringLiteral("action")),
                                        _required_string(map, QStringLiteral("priority")));
    for (const Json& map : _objects(data, QStringLiteral("candidate_names")))
        f.candidate_names.emplace_back(_required_string(map, QStringLiteral("name")),
                                       _required_string(map, QStringLiteral("meaning")));
    for (const Json& map : _objects(data, QStringLiteral("method_chain")))
        f.method_chain.emplace_back(_required_string(map, QStringLiteral("label")),
                                    _strings(map, QStringLiteral("content")));
    // Optional: without an object here the report simply has no brand alignment. Inside it,
    // missing lists are empty.
    if (const Json* alignment = member(data, "brand_alignment"); alignment && alignment->is_object()) {
        f.brand_alignment.emplace(_strings(*alignment, QStringLiteral("strengths")),
                                  _strings(*alignment, QStringLiteral("difference_opportunities")),
                                  _strings(*alignment, QStringLiteral("borrowable")),
                                  _strings(*alignment, QStringLiteral("avoid_copying")),
                                  _strings(*alignment, QStringLiteral("executable_actions")));
    }
    // Read from the same data object but kept apart from claim_warnings; these join the source
    // warnings further down.
    const QStringList local_warnings = _strings(data, QStringLiteral("_local_warnings"));
    f.limitations = _strings(data, QStringLiteral("limitations"));
    const bool trend = request.module_key() == MODULE_TREND;
    // The notice is added only if the model did not already write it word for word, so it does not
    // appear twice.
    if (trend && !request.use_google_search() && !f.limitations.contains(NO_SEARCH_NOTICE))
        f.limitations.append(NO_SEARCH_NOTICE);

    f.report_title = _required_string(data, QStringLiteral("report_title"));
    f.analysis_type = _required_string(data, QStringLiteral("analysis_type"));
    f.executive_summary = _strings(data, QStringLiteral("executive_summary"));
    f.key_findings = _strings(data, QStringLiteral("key_findings"));
    f.design_recommendations = _strings(data, QStringLiteral("design_recommendations"));
    f.concept_directions = _strings(data, QStringLiteral("concept_directions"));
    f.risks = _strings(data, QStringLiteral("risks"));
    f.validation_plan = _strings(data, QStringLiteral("validation_plan"));
    f.claim_warnings = _strings(data, QStringLiteral("claim_warnings"));
    f.provider_disclaimer = _required_string(data, QStringLiteral("provider_disclaimer"));

    f.module_key = request.module_key();
    f.module_title = module_title(request.module_key());
    f.provider_id = GEMINI_ANALYSIS_PROVIDER_ID;
    f.input_fingerprint = _fingerprint(request);
    f.scope = Json::object();
    // Scope values are flattened to text, so a number or a nested value becomes a string; anything
    // but an object leaves the scope empty.
    if (const Json* scope = member(data, "scope"); scope && scope->is_object())
        for (const auto& [key, value] : scope->items()) f.scope[key] = to_std(text_of(&value));
    // Local time, unlike the UTC time stamped on the sources.
    f.generated_at = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Copies, picked by key, so these sections appear in both lists. It has to run after the
    // sections are filled.
    for (const AnalysisSection& section : f.sections)
        if (section.key().contains(QLatin1String("trend")) || section.key().contains(QLatin1String("forecast")))
            f.dimension_sections.push_back(section);
    f.brand_context = request.brand_context();
    f.mock_disclaimer.clear();

    // True when prepared images went into a request that is not a trend request; it decides the
    // status label and whether a pipeline name is recorded.
    const bool two_stage = !images.empty() && !trend;
    Json metadata = Json::object();
    metadata["analysis_mode"] = to_std(request.analysis_mode());
    metadata["time_range"] = to_std(request.date_range());
    metadata["target_season"] = to_std(request.target_season());
    // Counts the paths in the request, while the two-stage flag depends on the prepared images.
    metadata["image_count"] = paths.size();
    metadata["mock_status"] = two_stage ? "gemini-real-two-stage" : "gemini-real";
    metadata["google_search"] = trend && request.use_google_search();
    metadata["model_profile"] = to_std(request.model_profile());
    metadata["request_id"] = to_std(request.request_id());
    metadata["service_brand"] = to_std(request.brand_context().brand_name());
    if (two_stage) metadata["pipeline"] = "multimodal_research_then_structure";
    f.metadata = std::move(metadata);

    f.provider_display_name = GEMINI_ANALYSIS_PROVIDER_DISPLAY_NAME;
    f.model_id = model;
    f.model_display_name = model_profile_label(request.model_profile());
    // The sources are emptied by the move and must not be used after this loop.
    for (AnalysisGroundingSource& source : sources) f.grounding_sources.emplace_back(std::move(source));
    f.warnings = source_warnings + local_warnings;
    const Json* usage = member(response, "usage");
    // An empty usage object counts as absent, so the other key is tried. If neither holds an
    // object, the summary is an empty object rather than null.
    if (!usage || !json_truthy(*usage)) usage = member(response, "usageMetadata");
    f.usage_summary = usage && usage->is_object() ? *usage : Json::object();
    f.is_mock = false;
    return AnalysisReport(std::move(f));
}

}  // namespace qimu
