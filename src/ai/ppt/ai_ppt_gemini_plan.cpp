// The wire side of a planned deck: the schema and prompt the model is given, the strict reading of
// its flat plan and the gates a plan must pass before the page may show it.

#include <algorithm>
#include <set>

#include <QRegularExpression>
#include <QSet>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_provider.h"
#include "ai/ppt/ai_ppt_quality.h"
#include "core/text.h"

namespace qimu {
namespace {

// This number is both the folding limit and the upper bound of the page gate. The gate message and
// the prompt spell out 8 and 12 as text, so a change to either constant has to be repeated there.
constexpr qsizetype PLAN_TARGET_SLIDES = 12;
constexpr qsizetype PLAN_MIN_SLIDES = 8;
// Counted in code points. The prompt asks for 24 characters at most, but the reader accepts a
// title of up to 60 and throws above that; it does not cut titles.
constexpr qsizetype TITLE_READABLE_CHARS = 60;
constexpr qsizetype BODY_CHARS = 180;
constexpr qsizetype SLOT_PURPOSE_CHARS = 120;
constexpr qsizetype SLOT_ALT_CHARS = 500;
constexpr qsizetype LIMITATION_CHARS = 1000;

const QRegularExpression& url_pattern() {
    static const QRegularExpression pattern(QStringLiteral("https?://|www\\."),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The first pattern finds a number followed by a unit, such as "35%" or "3.5 万元". The second finds
// a sales, rank or price word with a number at most 16 characters later in the same sentence, such
// as "销量达到500"; its match is the whole phrase, not just the number.
const QList<QRegularExpression>& suspicious_number_patterns() {
    static const QList<QRegularExpression> patterns = {
        QRegularExpression(QStringLiteral("\\d+(?:\\.\\d+)?\\s*(?:%|％|万元|亿元|元|人民币|美元)")),
        QRegularExpression(QStringLiteral("(?:销量|销售额|市场份额|排名|客单价|价格)[^。；;\\n]{0,16}\\d+")),
    };
    return patterns;
}

QString joined_keys(QStringList keys) { return keys.join(QStringLiteral("、")); }

// Takes the list by value, so the caller's order stays untouched. Sorting gives a stable message
// for names gathered from a QSet, which has no fixed order.
QString sorted_joined(QStringList keys) {
    std::sort(keys.begin(), keys.end());
    return joined_keys(keys);
}

// Gathers string values at any depth. Object keys, numbers and booleans are passed over, so the
// URL check sees only wording.
void collect_strings(const Json& value, QStringList& out) {
    if (value.is_string()) {
        out << from_std(value.get<std::string>());
    } else if (value.is_object() || value.is_array()) {
        for (const Json& item : value) collect_strings(item, out);
    }
}

// The keys of a map that are not among `allowed`, and the allowed ones that it lacks.
std::pair<QStringList, QStringList> key_difference(const Json& map, const QStringList& allowed) {
    // Expects an object; both callers test is_object() first. Names are compared exactly,
    // including case.
    QStringList extra;
    for (const auto& [key, value] : map.items()) {
        const QString name = from_std(key);
        if (!allowed.contains(name)) extra << name;
    }
    // Missing names keep the order of `allowed`, which is why callers join them without sorting.
    QStringList missing;
    for (const QString& name : allowed) {
        if (!map.contains(to_std(name))) missing << name;
    }
    return {extra, missing};
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json text_array(const QStringList& items) {
    Json array = Json::array();
    for (const QString& item : items) array.push_back(to_std(item));
    return array;
}

// Turns one flat plan item into a slide: the field set, layout and title are checked first, then
// the single strings are split into lists, and the result goes through PptSlide::from_mapping.
// `index` counts from 0, while the messages count pages from 1.
PptSlide read_planned_slide(const Json& item, qsizetype index, qsizetype outline_count) {
    const qsizetype n = index + 1;
    if (!item.is_object()) throw PptValidationError(QStringLiteral("第 %1 页结构无效。").arg(n));
    const auto [extra, missing] = key_difference(item, DECK_PLAN_SLIDE_FIELDS);
    if (!extra.isEmpty()) {
        throw PptValidationError(QStringLiteral("第 %1 页包含未允许字段：%2").arg(n).arg(sorted_joined(extra)));
    }
    if (!missing.isEmpty()) {
        throw PptValidationError(QStringLiteral("第 %1 页缺少字段：%2").arg(n).arg(joined_keys(missing)));
    }
    const QString layout_type = json_loose_text(item.at("layout_type"));
    if (!SUPPORTED_LAYOUT_TYPES.contains(layout_type)) {
        throw PptValidationError(QStringLiteral("第 %1 页使用了非法版式：%2").arg(n).arg(layout_type));
    }
    const QString title = python_strip(json_loose_text(item.at("title")));
    if (title.isEmpty()) throw PptValidationError(QStringLiteral("第 %1 页标题为空。").arg(n));
    if (code_point_length(title) > TITLE_READABLE_CHARS) {
        throw PptValidationError(QStringLiteral("第 %1 页标题超过本地可规范化长度。").arg(n));
    }
    // Yields either bullets or a body, never both, so one of the two mapping entries below is
    // empty.
    const SplitContent content = _split_flat_content(item.at("content"));

    Json slot_maps = Json::array();
    // One guidance string fills both texts of a single slot, each with its own limit: 300
    // characters give a purpose of 120 and an alt text of all 300. Blank guidance leaves the slide
    // without a slot.
    const QString guidance = python_strip(json_loose_text(item.at("image_guidance")));
    if (!guidance.isEmpty()) {
        ImageSlot slot;
        slot.purpose = cut_code_points(guidance, SLOT_PURPOSE_CHARS);
        slot.alt_text = cut_code_points(guidance, SLOT_ALT_CHARS);
        slot_maps.push_back(slot.to_dict());
    }
    const QStringList refs = _split_refs_text(item.at("source_refs_text"), outline_count);

    Json mapping = Json::object();
    // The id is created here and the order is the position in the plan, so neither depends on what
    // the model wrote.
    mapping["slide_id"] = to_std(new_id());
    mapping["order"] = index;
    mapping["layout_type"] = to_std(layout_type);
    mapping["section"] = item.at("section");
    mapping["title"] = to_std(title);
    mapping["subtitle"] = item.at("subtitle");
    mapping["bullets"] = text_array(content.bullets);
    mapping["body"] = to_std(content.body);
    mapping["emphasis"] = "";
    mapping["image_slots"] = std::move(slot_maps);
    mapping["visual_direction"] = item.at("visual_direction");
    mapping["speaker_notes"] = item.at("speaker_notes");
    mapping["source_refs"] = text_array(refs);
    mapping["generation_status"] = "ready";
    return PptSlide::from_mapping(mapping);
}

// Plans that come out longer than twelve slides keep their first eleven and their last; nothing
// of the dropped ones is lost: it moves into the last slide's notes.
void fold_extra_slides(QList<PptSlide>& slides) {
    // With 15 slides, pages 12 to 14 (indexes 11 to 13) are folded and page 15 becomes page 12.
    // Twelve slides or fewer are left untouched, including their generation status.
    if (slides.size() <= PLAN_TARGET_SLIDES) return;
    // A copy, because the list is cut short below before this slide is appended again.
    PptSlide last = slides.last();
    QStringList notes;
    // The last slide's own notes come first, and the folded pages follow in their original order.
    // Empty texts are skipped so that they leave no blank lines.
    if (!last.speaker_notes.isEmpty()) notes << last.speaker_notes;
    const auto add = [&notes](const QString& text) {
        if (!text.isEmpty()) notes << text;
    };
    for (qsizetype i = PLAN_TARGET_SLIDES - 1; i < slides.size() - 1; ++i) {
        const PptSlide& dropped = slides.at(i);
        // The page number is the one from before folding, so a reader of the notes can tell where
        // each block came from.
        add(QStringLiteral("[本地页数规范化] 原第 %1 页：%2").arg(i + 1).arg(dropped.title));
        add(dropped.subtitle);
        for (const QString& bullet : dropped.bullets) add(QStringLiteral("• ") + bullet);
        add(dropped.body);
        add(dropped.emphasis);
        add(dropped.visual_direction);
        for (const ImageSlot& slot : dropped.image_slots) {
            add(python_strip(QStringLiteral("图片建议：%1 %2").arg(slot.purpose, slot.alt_text)));
        }
        add(dropped.speaker_notes);
        // References are merged without duplicates, and the last slide's own stay in front.
        for (const QString& ref : dropped.source_refs) {
            if (!last.source_refs.contains(ref)) last.source_refs << ref;
        }
    }
    last.speaker_notes = notes.join(u'\n');
    last.generation_status = QStringLiteral("optimized");
    slides = slides.mid(0, PLAN_TARGET_SLIDES - 1);
    slides << last;
    // The kept last slide still carries its old order, for example 14 in a deck of 15, so the
    // whole list is renumbered from 0.
    for (qsizetype i = 0; i < slides.size(); ++i) slides[i].order = i;
}

// Removes white space inside the text as well as at its ends, including the full-width space, so
// "市场 洞察" equals "市场洞察".
QString without_white_space(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace()) out.append(c);
    }
    return out;
}

// The key for finding repeated titles: spaces, the listed punctuation and letter case do not
// count. "行动计划：第一步" and "行动计划 第一步" share one key.
QString title_identity(const QString& title) {
    static const QString punctuation = QStringLiteral("，。！？、:：");
    QString out;
    for (const QChar c : without_white_space(title)) {
        if (!punctuation.contains(c)) out.append(c);
    }
    return case_fold(out);
}

// Speaker notes and visual directions are included, so an unsupported figure or a URL there fails
// the gates just as it would on the page. The line breaks between parts keep the keyword pattern
// from running from one field into the next.
QString visible_text(const QList<PptSlide>& slides) {
    QStringList parts;
    for (const PptSlide& slide : slides) {
        parts << slide.title << slide.subtitle;
        parts += slide.bullets;
        parts << slide.body << slide.emphasis << slide.visual_direction << slide.speaker_notes;
        parts += slide.source_refs;
    }
    return parts.join(u'\n');
}

// Runs every gate and collects all the issues instead of stopping at the first, so the caller can
// report them together. `identity` holds the provider id and the mock flag; without it those two
// gates are skipped.
DeckPlanGateResult run_gates(const QList<PptSlide>& slides, const QStringList& limitations,
                             const DeckPlanRequest& request, const std::optional<std::pair<QString, bool>>& identity) {
    DeckPlanGateResult result;
    result.slide_count = slides.size();
    // The set removes duplicates and sorts, so layout_types comes out in a stable order and its
    // size is the number of distinct layouts tested below.
    std::set<QString> layouts;
    for (const PptSlide& slide : slides) layouts.insert(slide.layout_type);
    for (const QString& key : layouts) result.layout_types << key;

    const auto has = [&slides](const auto& predicate) { return std::any_of(slides.begin(), slides.end(), predicate); };
    QStringList& issues = result.issues;
    if (slides.size() < PLAN_MIN_SLIDES || slides.size() > PLAN_TARGET_SLIDES) {
        issues << QStringLiteral("页数不在 8 至 12 页范围内");
    }
    if (!has([](const PptSlide& s) { return s.layout_type == u"cover"; })) issues << QStringLiteral("缺少封面页");
    // Either the layout or a word in the title is enough, so a "process" page titled "下一步安排"
    // counts as the ending.
    const bool closes = has([](const PptSlide& s) {
        return s.layout_type == u"closing" || s.layout_type == u"summary" || s.title.contains(u"行动") ||
               s.title.contains(u"总结") || s.title.contains(u"下一步");
    });
    if (!closes) issues << QStringLiteral("缺少总结或行动页");
    if (layouts.size() < 5) issues << QStringLiteral("版式种类少于 5 种");
    // The membership test comes first so that layout() is asked only about supported types.
    const bool overfull = has([](const PptSlide& s) {
        return SUPPORTED_LAYOUT_TYPES.contains(s.layout_type) && s.bullets.size() > layout(s.layout_type).max_bullets;
    });
    if (overfull) issues << QStringLiteral("存在超过当前版式容量的要点页面");

    // Titles and outline lines are compared without white space, so different spacing does not
    // hide a copied heading.
    QSet<QString> outline_titles;
    for (const QString& line : _outline_lines(request.source_outline)) outline_titles.insert(without_white_space(line));
    qsizetype inner = 0;
    qsizetype copied = 0;
    for (const PptSlide& slide : slides) {
        if (slide.layout_type == u"cover") continue;
        ++inner;
        if (outline_titles.contains(without_white_space(slide.title))) ++copied;
    }
    // Fails only when every page other than covers is copied: with 11 such pages, 10 copied titles
    // still pass. The test for zero keeps a deck of covers alone from being reported, since 0
    // would equal 0.
    if (inner > 0 && copied == inner) issues << QStringLiteral("页面标题全部只是原始大纲栏目名称");

    const QString visible = visible_text(slides);
    bool invented = false;
    for (const QRegularExpression& pattern : suspicious_number_patterns()) {
        for (auto it = pattern.globalMatch(visible); it.hasNext() && !invented;) {
            // The match must occur in the outline character for character. "35%" passes if the
            // user wrote "增长35%", while "销量达到500" needs that whole phrase there. One figure
            // without support is enough, and both loops then have nothing more to add.
            const QString figure = python_strip(it.next().captured(0));
            if (!request.source_outline.contains(figure)) invented = true;
        }
    }
    if (invented) issues << QStringLiteral("检测到用户输入未提供的具体百分比、销量、排名或价格");
    if (url_pattern().match(visible).hasMatch()) issues << QStringLiteral("检测到未允许的 URL");
    if (visible.contains(QStringLiteral("本地演示"))) issues << QStringLiteral("真实结果包含本地演示字样");
    if (identity) {
        if (identity->first != GEMINI_PPT_PROVIDER_ID) issues << QStringLiteral("Provider 不是 Gemini");
        if (identity->second) issues << QStringLiteral("is_mock 不是 false");
    }
    if (limitations.isEmpty()) issues << QStringLiteral("limitations 为空");
    QSet<QString> seen;
    bool repeated = false;
    for (const PptSlide& slide : slides) {
        const QString key = title_identity(slide.title);
        if (seen.contains(key)) repeated = true;
        seen.insert(key);
    }
    if (repeated) issues << QStringLiteral("存在重复页面标题");
    result.passed = issues.isEmpty();
    return result;
}

Json string_schema() { return Json{{"type", "string"}}; }

// Gathers the schema words in use, so that the request builder can refuse unsupported ones.
// Scalars add nothing, which is why the names listed under "required" are not taken for keywords.
void collect_keywords(const Json& schema, QSet<QString>& keywords) {
    if (schema.is_array()) {
        for (const Json& item : schema) collect_keywords(item, keywords);
        return;
    }
    if (!schema.is_object()) return;
    for (const auto& [key, value] : schema.items()) {
        keywords.insert(from_std(key));
        // The keys under "properties" are field names, not schema words, so only their values are
        // searched. {"properties": {"title": {"type": "string"}}} yields "properties" and "type"
        // but not "title".
        if (key == "properties" && value.is_object()) {
            for (const auto& [name, property] : value.items()) collect_keywords(property, keywords);
        } else {
            collect_keywords(value, keywords);
        }
    }
}

}  // namespace

// Turns the model's single content string into bullets or a body. Several lines become bullets;
// one line is first tried as a list of sentences, and becomes the body if that fails.
SplitContent _split_flat_content(const Json& value) {
    if (!value.is_string()) throw PptValidationError(QStringLiteral("DeckPlan content 必须是字符串。"));
    QString text = from_std(value.get<std::string>());
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    text = python_strip(text);
    // Blank content does not fail the plan: the page gets one bullet that asks a person to fill it
    // in.
    if (text.isEmpty()) return {{QStringLiteral("待人工补充：模型未返回本页内容。")}, {}};

    // Anchored at the start, so just one leading marker goes: "1) 目标" becomes "目标", and a dash
    // later in the line stays.
    static const QRegularExpression marker(QStringLiteral("\\A\\s*(?:[-*+•]|\\d+[.)、])\\s*"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    QStringList lines;
    for (QString line : text.split(u'\n')) {
        if (python_strip(line).isEmpty()) continue;
        line.remove(marker);
        lines << python_strip(line);
    }
    // A list written on one line, such as "甲；乙；丙", becomes three bullets. One part, or more than
    // twelve, leaves the line whole.
    if (lines.size() == 1) {
        static const QRegularExpression sentence_breaks(QStringLiteral("[；;。]+"));
        QStringList parts;
        for (const QString& part : lines.first().split(sentence_breaks)) {
            const QString trimmed = python_strip(part);
            if (!trimmed.isEmpty()) parts << trimmed;
        }
        if (parts.size() >= 2 && parts.size() <= 12) lines = parts;
    }
    // A lone sentence keeps its closing "。", because the split parts were not adopted, and is cut
    // to 180 code points. Bullets are not cut here.
    if (lines.size() == 1) return {{}, cut_code_points(lines.first(), BODY_CHARS)};
    return {lines, {}};
}

// Reads references separated by line breaks, commas or semicolons. Blank input gives an empty
// list; accepted items keep their spelling and order, and duplicates stay.
QStringList _split_refs_text(const Json& value, qsizetype outline_count) {
    if (!value.is_string()) throw PptValidationError(QStringLiteral("DeckPlan source_refs_text 必须是字符串。"));
    static const QRegularExpression separators(QStringLiteral("[\\r\\n,，;；]+"));
    static const QRegularExpression reference(QStringLiteral("\\Aoutline:(\\d{1,3})\\z"),
                                              QRegularExpression::CaseInsensitiveOption);
    // At least 1, so "outline:1" is accepted even for an outline without lines.
    const qsizetype bound = std::max<qsizetype>(1, outline_count);
    QStringList refs;
    for (const QString& part : from_std(value.get<std::string>()).split(separators)) {
        const QString item = python_strip(part);
        if (item.isEmpty()) continue;
        const QRegularExpressionMatch match = reference.match(item);
        // Text in another form becomes 0 and fails the same range test as a bad number. With five
        // outline lines, "outline:5" passes while "outline:0" and "outline:6" throw. Three digits
        // at most keep toInt() from overflowing.
        const int number = match.hasMatch() ? match.captured(1).toInt() : 0;
        if (number < 1 || number > bound) {
            throw PptValidationError(QStringLiteral("source_refs_text 只能引用有效的 outline:<序号>。"));
        }
        refs << item;
    }
    return refs;
}

// Commas and full stops do not separate items, so a sentence with commas stays whole. Blank input
// gives an empty list, which is no error here but fails the limitations gate later.
QStringList _split_limitations(const Json& value) {
    if (!value.is_string()) throw PptValidationError(QStringLiteral("DeckPlan limitations 必须是字符串。"));
    static const QRegularExpression separators(QStringLiteral("[\\r\\n；;]+"));
    QStringList limitations;
    for (const QString& part : from_std(value.get<std::string>()).split(separators)) {
        const QString item = python_strip(part);
        if (!item.isEmpty()) limitations << cut_code_points(item, LIMITATION_CHARS);
    }
    return limitations;
}

// Keeps the wire format flat: each slide field is a plain string, and only layout_type is held to
// a list of values. Lengths and page counts are not expressed in the schema; they are checked
// locally after the reply. Slide fields come from the same list that read_planned_slide checks
// against.
Json compact_deck_plan_schema() {
    Json slide_properties = Json::object();
    for (const QString& field : DECK_PLAN_SLIDE_FIELDS) {
        if (field == u"layout_type") {
            slide_properties["layout_type"] = Json{{"type", "string"}, {"enum", text_array(SUPPORTED_LAYOUT_TYPES)}};
        } else {
            slide_properties[to_std(field)] = string_schema();
        }
    }
    Json slide = Json::object();
    slide["type"] = "object";
    slide["properties"] = std::move(slide_properties);
    slide["required"] = text_array(DECK_PLAN_SLIDE_FIELDS);

    Json root_properties = Json::object();
    // These names are written out by hand, while "required" comes from DECK_PLAN_ROOT_FIELDS. A
    // new root field has to be added in both places, or it would be required without being
    // described.
    for (const char* field : {"deck_title", "deck_subtitle", "narrative", "limitations"}) {
        root_properties[field] = string_schema();
    }
    root_properties["slides"] = Json{{"type", "array"}, {"items", std::move(slide)}};
    Json root = Json::object();
    root["type"] = "object";
    root["properties"] = std::move(root_properties);
    root["required"] = text_array(DECK_PLAN_ROOT_FIELDS);
    return root;
}

// Without a schema the body holds just the model and the input, and no JSON reply is requested.
// With one, its keywords are checked before anything is sent, so an unsupported schema fails
// locally.
Json build_ai_ppt_interactions_request(const QString& model, const QString& input_text,
                                       const std::optional<Json>& schema) {
    if (python_strip(input_text).isEmpty()) {
        throw PptProviderError(QStringLiteral("Interactions input 必须是非空字符串。"));
    }
    Json body = Json::object();
    body["model"] = to_std(model);
    body["input"] = to_std(input_text);
    if (!schema) return body;
    QSet<QString> keywords;
    collect_keywords(*schema, keywords);
    QStringList foreign;
    for (const QString& keyword : keywords) {
        if (!AI_PPT_SCHEMA_KEYWORDS.contains(keyword)) foreign << keyword;
    }
    if (!foreign.isEmpty()) {
        throw PptProviderError(QStringLiteral("Schema 包含未允许关键字：%1").arg(sorted_joined(foreign)));
    }
    body["response_format"] = Json{{"type", "text"}, {"mime_type", "application/json"}, {"schema", *schema}};
    return body;
}

QString _deck_plan_prompt(const DeckPlanRequest& request) {
    // Replaces only an empty value; text made of spaces goes into the prompt as it is.
    const auto or_default = [](const QString& value, const QString& fallback) {
        return value.isEmpty() ? fallback : value;
    };
    const QString unfilled = QStringLiteral("未填写");
    // Several lines repeat limits that the code enforces: 8 to 12 pages, five layouts, outline
    // references and nonempty limitations. Keep them in step with run_gates and the split
    // functions, or the model will be asked for plans that are then refused.
    const QStringList lines = {
        QStringLiteral("你是专业演示文稿策划师和箱包行业产品研发顾问。"),
        QStringLiteral("任务不是逐条机械分页，而是建立完整叙事：背景→问题→洞察→趋势或方案→对比与判断→行动计划→风险→"
                       "总结。"),
        QStringLiteral(
            "仅依据用户提供的文字进行专业推导；不得创造事实、具体百分比、销量、排名、价格、品牌案例或来源。"),
        QStringLiteral("你只选择合法 layout_type，不返回坐标、字体、颜色或整页图片。"),
        QStringLiteral("合法版式：") + SUPPORTED_LAYOUT_TYPES.join(QStringLiteral("、")),
        QStringLiteral("项目名称：") + request.title,
        QStringLiteral("演示目的：") + or_default(request.purpose, unfilled),
        QStringLiteral("目标受众：") + or_default(request.audience, unfilled),
        QStringLiteral("预计页数：%1；总页数必须在8至12页。").arg(request.normalized_slide_count()),
        QStringLiteral("视觉模板：") + request.theme_id,
        QStringLiteral("用户限制：") + or_default(request.user_constraints, QStringLiteral("无")),
        QStringLiteral("用户原始内容："),
        request.source_outline,
        QStringLiteral("封面之外，页面标题必须表达结论，不能全部照抄栏目名称；标题与正文不得重复。"),
        QStringLiteral("一页只表达一个核心观点，建议3至5个要点；不堆砌口号，不重复凑页数。"),
        QStringLiteral(
            "过程优先 process 或 timeline；对比优先 comparison；风险与机会优先 matrix；整套至少使用5种版式。"),
        QStringLiteral("每页 content 是单个字符串，用换行分隔3至5个要点；不要返回 bullets 数组。"),
        QStringLiteral("图文页的 image_guidance 只写图片应表达的视觉建议，不生成图片或数据。"),
        QStringLiteral("每页标题不超过24个中文字符、每个要点不超过40个中文字符。speaker_notes 可更长。"),
        QStringLiteral("source_refs_text 只能用换行或逗号分隔 outline:<序号>；没有依据时返回空字符串。"),
        QStringLiteral("limitations 是单个字符串，必须明确：AI规划需要人工复核、未使用实时联网数据、推断边界。"),
    };
    return lines.join(u'\n');
}

// Strict about structure, lenient about length: wrong fields, URLs or layouts throw, while surplus
// pages are folded. The content gates are not run here; the caller does that with the returned
// slides and limitations.
DeckPlan deck_plan_from_mapping(const Json& plan, const DeckPlanRequest& request) {
    if (!plan.is_object()) throw PptValidationError(QStringLiteral("DeckPlan 根节点必须是对象。"));
    const auto [extra, missing] = key_difference(plan, DECK_PLAN_ROOT_FIELDS);
    if (!extra.isEmpty()) {
        throw PptValidationError(QStringLiteral("DeckPlan 包含未允许的根字段：%1").arg(sorted_joined(extra)));
    }
    if (!missing.isEmpty()) {
        throw PptValidationError(QStringLiteral("DeckPlan 缺少根字段：%1").arg(joined_keys(missing)));
    }
    // Checked on the raw strings, before any text is cut, and over the whole plan, so it also
    // covers root texts such as the deck title that never reach a slide.
    QStringList strings;
    collect_strings(plan, strings);
    if (url_pattern().match(strings.join(u'\n')).hasMatch()) {
        throw PptValidationError(QStringLiteral("DeckPlan 不得生成外部 URL。"));
    }
    const Json& planned = plan.at("slides");
    if (!planned.is_array() || planned.empty()) {
        throw PptValidationError(QStringLiteral("DeckPlan slides 必须是非空数组。"));
    }
    // Counts lines with the same helper the title gate uses, so reference numbers and outline
    // headings rest on one reading of the outline.
    const qsizetype outline_count = _outline_lines(request.source_outline).size();
    QList<PptSlide> slides;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        slides << read_planned_slide(planned.at(i), static_cast<qsizetype>(i), outline_count);
    }
    DeckPlan result;
    result.limitations = _split_limitations(plan.at("limitations"));

    slides = normalize_slides(slides, PLAN_TARGET_SLIDES);
    slides = normalize_layout_content(slides, false).slides;
    // A throwaway project, needed because the layout optimizer works on projects. Only its slides
    // are taken back; the placeholder limitation is dropped with it, and the real ones are already
    // in `result`.
    PptProject scratch;
    scratch.title = request.title.isEmpty() ? DEFAULT_PPT_TITLE : request.title;
    scratch.purpose = request.purpose;
    scratch.audience = request.audience;
    scratch.source_outline = request.source_outline;
    scratch.model_tier = request.model_tier;
    scratch.theme_id = request.theme_id;
    scratch.provider = GEMINI_PPT_PROVIDER_ID;
    scratch.target_slide_count = std::clamp<qint64>(slides.size(), 1, 40);
    scratch.slides = slides;
    scratch.limitations = {QStringLiteral("等待模型限制说明")};
    slides = optimize_project_layouts(scratch, std::nullopt, false).project.slides;

    // Folding comes after the layout steps, so pages added by them are counted too. The minimum is
    // tested last, and a short deck is refused instead of being padded with invented pages.
    fold_extra_slides(slides);
    if (slides.size() < PLAN_MIN_SLIDES) {
        throw PptValidationError(QStringLiteral("本地拆分后页数不足 8 页，不能通过伪造内容补页。"));
    }
    result.slides = slides;
    return result;
}

// For slides that must come from the real provider: adds the provider id and mock flag to the
// content gates.
DeckPlanGateResult validate_deck_business_gates(const QList<PptSlide>& slides, const QStringList& limitations,
                                                const DeckPlanRequest& request, const QString& provider_id,
                                                bool is_mock) {
    return run_gates(slides, limitations, request, std::make_pair(provider_id, is_mock));
}

// The same gates without the question of who produced the slides.
DeckPlanGateResult validate_deck_content_gates(const QList<PptSlide>& slides, const QStringList& limitations,
                                               const DeckPlanRequest& request) {
    return run_gates(slides, limitations, request, std::nullopt);
}

}  // namespace qimu
