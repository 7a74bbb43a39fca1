#include "ai/ppt/ai_ppt_layouts.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "core/line_breaks.h"
#include "core/text.h"
#include "office/pptx_text_measure.h"

namespace qimu {
namespace {

const QString FONT = QStringLiteral("Microsoft YaHei UI");

PptTheme make_theme(const char* id, const char* name, const char* description, QStringList colors, int title_size,
                    int body_size, double radius, double spacing, double line_width, const char* composition) {
    return PptTheme{QString::fromUtf8(id),
                    QString::fromUtf8(name),
                    QString::fromUtf8(description),
                    colors.at(0),
                    colors.at(1),
                    colors.at(2),
                    colors.at(3),
                    colors.at(4),
                    colors.at(5),
                    colors.at(6),
                    FONT,
                    FONT,
                    title_size,
                    body_size,
                    radius,
                    spacing,
                    line_width,
                    QString::fromUtf8(composition)};
}

// Title zone shared by every content layout.
constexpr Zone CONTENT_TITLE{0.72, 0.52, 11.85, 0.78};

LayoutDefinition make_layout(const char* type, const char* name, Zone title, QList<Zone> body, QList<Zone> image,
                             int title_chars, int body_chars, int bullets, const char* use_case, const char* capacity,
                             const char* renderer) {
    return LayoutDefinition{QString::fromUtf8(type),
                            QString::fromUtf8(name),
                            title,
                            std::move(body),
                            std::move(image),
                            title_chars,
                            body_chars,
                            bullets,
                            QString::fromUtf8(use_case),
                            QString::fromUtf8(capacity),
                            QStringLiteral("split"),
                            QString::fromUtf8(renderer)};
}

const QStringList COMMON_FIELDS = {QStringLiteral("title"),         QStringLiteral("subtitle"),
                                   QStringLiteral("section"),       QStringLiteral("bullets"),
                                   QStringLiteral("body"),          QStringLiteral("emphasis"),
                                   QStringLiteral("image_slots"),   QStringLiteral("visual_direction"),
                                   QStringLiteral("speaker_notes"), QStringLiteral("source_refs")};

QStringList fields(std::initializer_list<const char*> names) {
    QStringList list;
    for (const char* name : names) list.append(QString::fromUtf8(name));
    return list;
}

template <class T>
std::pair<QString, T> entry(const T& value, const QString& key) {
    return {key, value};
}

}  // namespace

const ThemeRegistry THEMES = [] {
    ThemeRegistry table;
    for (PptTheme theme : {
             make_theme("dark_tech", "深色科技", "适合 AI 功能、数字化研发与软件展示",
                        {"#101827", "#182438", "#F7FAFF", "#D8E2F0", "#8FA2BA", "#4DD0E1", "#7C83FF"}, 38, 20, 0.1,
                        0.28, 1.5, "深色分层、发光强调线与技术网格节奏"),
             make_theme("light_business", "浅色商务", "适合经营汇报、方案评审与决策沟通",
                        {"#F5F7FA", "#FFFFFF", "#203047", "#35465C", "#758196", "#2F6BFF", "#4AA3A1"}, 36, 19, 0.06,
                        0.25, 1.1, "清晰标题带、细分隔线与稳定对齐"),
             make_theme("fashion_luxe", "时尚高级", "适合箱包趋势、产品企划、系列提案与品牌研究",
                        {"#F3EEE8", "#FFFDFC", "#2E2622", "#514641", "#8B7E76", "#8B5E4A", "#C8A96B"}, 38, 19, 0.12,
                        0.32, 0.9, "非对称留白、编辑式细线与材质感色面"),
             make_theme("minimal_white", "极简留白", "适合观点表达、方法说明与轻量提案",
                        {"#FFFFFF", "#F7F7F5", "#171717", "#353535", "#898989", "#111111", "#B6C2B4"}, 40, 18, 0.02,
                        0.38, 0.8, "大留白、黑白文字层级与单点色彩"),
         }) {
        table.append(entry(theme, theme.theme_id));
    }
    return table;
}();

const LayoutRegistry LAYOUTS = [] {
    LayoutRegistry table;
    for (LayoutDefinition layout_row : {
             make_layout("cover", "封面", {0.85, 1.28, 8.7, 1.55}, {{0.9, 3.05, 7.8, 1.25}}, {}, 30, 0, 0,
                         "主题发布、提案开场", "主标题 18–30 字 · 1 行副标题", "cover"),
             make_layout("agenda", "目录", {0.75, 0.55, 11.8, 0.7}, {{1.0, 1.55, 11.25, 4.9}}, {}, 24, 0, 8,
                         "章节导航与内容预告", "4–8 个章节条目", "agenda"),
             make_layout("section", "章节过渡", {1.0, 2.2, 11.2, 1.15}, {{1.0, 3.55, 8.8, 1.0}}, {}, 24, 0, 0,
                         "章节切换与节奏停顿", "短标题 · 1 句章节说明", "section"),
             make_layout("title_content", "标题＋正文", CONTENT_TITLE, {{0.88, 1.55, 11.55, 4.95}}, {}, 24, 180, 5,
                         "单一观点与论据展开", "3–5 条要点 · 约 180 字", "content"),
             make_layout("two_column", "双栏内容", CONTENT_TITLE, {{0.85, 1.6, 5.55, 4.75}, {6.75, 1.6, 5.55, 4.75}},
                         {}, 24, 260, 8, "并列主题、双维度拆解", "左右各 2–4 条 · 约 260 字", "two_column"),
             make_layout("image_left_text_right", "左图右文", CONTENT_TITLE, {{7.15, 1.6, 5.05, 4.85}},
                         {{0.85, 1.6, 5.85, 4.85}}, 24, 150, 4, "产品图、材质图与解读", "1 张主图 · 2–4 条要点",
                         "image_text"),
             make_layout("text_left_image_right", "左文右图", CONTENT_TITLE, {{0.85, 1.6, 5.05, 4.85}},
                         {{6.6, 1.6, 5.6, 4.85}}, 24, 150, 4, "观点先行、视觉佐证", "2–4 条要点 · 1 张主图",
                         "text_image"),
             make_layout("comparison", "对比", CONTENT_TITLE, {{0.85, 1.62, 5.55, 4.75}, {6.75, 1.62, 5.55, 4.75}}, {},
                         24, 240, 6, "方案、趋势或阶段对照", "A/B 各 2–3 条", "comparison"),
             make_layout("process", "流程", CONTENT_TITLE, {{0.85, 2.05, 11.45, 3.45}}, {}, 24, 180, 6,
                         "方法步骤与业务链路", "3–6 个顺序步骤", "process"),
             make_layout("timeline", "时间轴", CONTENT_TITLE, {{0.85, 1.8, 11.45, 4.2}}, {}, 24, 180, 6,
                         "阶段演进与里程碑", "3–6 个时间节点", "timeline"),
             make_layout("matrix", "矩阵", CONTENT_TITLE, {{1.2, 1.62, 10.7, 4.75}}, {}, 24, 180, 4,
                         "二维分类与机会定位", "固定 4 个象限", "matrix"),
             make_layout("key_points", "核心要点", CONTENT_TITLE, {{0.88, 1.55, 11.55, 4.95}}, {}, 24, 180, 5,
                         "重点结论与主张提炼", "3–5 个短要点", "key_points"),
             make_layout("summary", "总结", CONTENT_TITLE, {{0.88, 1.6, 11.55, 4.75}}, {}, 24, 180, 5,
                         "结论回收与行动提示", "3–5 条结论", "summary"),
             make_layout("closing", "结束页", {1.15, 2.25, 11.0, 1.25}, {{1.15, 3.65, 9.5, 1.0}}, {}, 24, 0, 0,
                         "收束、提问或下一步", "短标题 · 1 句行动提示", "closing"),
         }) {
        table.append(entry(layout_row, layout_row.layout_type));
    }
    return table;
}();

const ContractRegistry LAYOUT_CONTENT_CONTRACTS = [] {
    const QStringList cover_fields =
        fields({"title", "subtitle", "section", "emphasis", "visual_direction", "speaker_notes", "source_refs"});
    const QStringList agenda_fields =
        fields({"title", "subtitle", "section", "bullets", "speaker_notes", "source_refs"});
    const QStringList pause_fields = fields({"title", "subtitle", "section", "emphasis", "image_slots",
                                             "visual_direction", "speaker_notes", "source_refs"});
    struct Row {
        const char* type;
        const QStringList* allowed;
        int title;
        int min_bullets;
        int max_bullets;
        int body;
        int images;
        bool emphasis;
        const char* overflow;
    };
    const Row rows[] = {
        {"cover", &cover_fields, 30, 0, 0, 0, 0, true, "move_to_next_or_notes"},
        {"agenda", &agenda_fields, 24, 4, 8, 0, 0, false, "split"},
        {"section", &pause_fields, 24, 0, 0, 0, 0, true, "move_to_subtitle_next_or_notes"},
        {"title_content", &COMMON_FIELDS, 24, 3, 5, 180, 0, true, "split"},
        {"two_column", &COMMON_FIELDS, 24, 4, 8, 260, 0, true, "split"},
        {"image_left_text_right", &COMMON_FIELDS, 24, 2, 4, 150, 1, true, "split"},
        {"text_left_image_right", &COMMON_FIELDS, 24, 2, 4, 150, 1, true, "split"},
        {"comparison", &COMMON_FIELDS, 24, 4, 6, 240, 0, true, "split"},
        {"process", &COMMON_FIELDS, 24, 3, 6, 180, 0, true, "split"},
        {"timeline", &COMMON_FIELDS, 24, 3, 6, 180, 0, true, "split"},
        {"matrix", &COMMON_FIELDS, 24, 4, 4, 180, 0, true, "split"},
        {"key_points", &COMMON_FIELDS, 24, 3, 5, 180, 0, true, "split"},
        {"summary", &COMMON_FIELDS, 24, 3, 5, 180, 0, true, "split"},
        {"closing", &pause_fields, 24, 0, 0, 0, 0, true, "move_to_subtitle_next_or_notes"},
    };
    ContractRegistry table;
    for (qsizetype i = 0; i < LAYOUTS.size(); ++i) {
        const Row& row = rows[i];
        LayoutContentContract contract;
        contract.layout_type = QString::fromUtf8(row.type);
        contract.required_fields = {QStringLiteral("title")};
        contract.allowed_fields = *row.allowed;
        contract.max_title_length = row.title;
        contract.min_bullets = row.min_bullets;
        contract.max_bullets = row.max_bullets;
        contract.max_body_length = row.body;
        contract.image_slot_count = row.images;
        contract.supports_emphasis = row.emphasis;
        contract.overflow_strategy = QString::fromUtf8(row.overflow);
        // The capacity warnings quote the same text the layout gallery shows.
        contract.capacity_label = LAYOUTS.at(i).second.capacity;
        table.append(entry(contract, contract.layout_type));
    }
    return table;
}();

void validate_layout_registry(const LayoutRegistry& layouts, const ThemeRegistry& themes,
                              const ContractRegistry& contracts) {
    const auto keys = [](const auto& registry) {
        QStringList list;
        for (const auto& [key, value] : registry) list.append(key);
        return list;
    };
    if (keys(layouts) != SUPPORTED_LAYOUT_TYPES)
        throw PptValidationError(QStringLiteral("版式注册表与数据模型不一致。"));
    if (keys(themes) != SUPPORTED_THEME_IDS) throw PptValidationError(QStringLiteral("主题注册表与数据模型不一致。"));
    if (keys(contracts) != SUPPORTED_LAYOUT_TYPES) {
        throw PptValidationError(QStringLiteral("版式内容契约与数据模型不一致。"));
    }
    for (qsizetype i = 0; i < layouts.size(); ++i) {
        const auto& [type, layout_row] = layouts.at(i);
        const LayoutContentContract& contract = contracts.at(i).second;
        if (layout_row.max_title_chars != contract.max_title_chars() ||
            layout_row.max_body_chars != std::max(0, contract.max_body_chars()) ||
            layout_row.max_bullets != contract.max_bullets) {
            throw PptValidationError(QStringLiteral("%1 的渲染容量与内容契约不一致。").arg(type));
        }
    }
    for (const auto& [type, layout_row] : layouts) {
        QList<Zone> zones = {layout_row.title_zone};
        zones += layout_row.body_zones;
        zones += layout_row.image_zones;
        for (const Zone& zone : zones) {
            // A hair of tolerance: the page is 13.333 in wide, written zones end on 13.33.
            const bool inside = zone.left >= 0 && zone.top >= 0 && zone.width > 0 && zone.height > 0 &&
                                zone.left + zone.width <= 13.334 && zone.top + zone.height <= 7.501;
            if (!inside) throw PptValidationError(QStringLiteral("%1 的安全区超出 16:9 画布。").arg(type));
        }
    }
}

namespace {

void ensure_registry_checked() {
    static const bool checked = [] {
        validate_layout_registry();
        return true;
    }();
    (void)checked;
}

template <class T>
const T* find_entry(const Registry<T>& registry, const QString& key) {
    for (const auto& [name, value] : registry) {
        if (name == key) return &value;
    }
    return nullptr;
}

}  // namespace

const PptTheme& theme(const QString& theme_id) {
    ensure_registry_checked();
    if (const PptTheme* found = find_entry(THEMES, theme_id)) return *found;
    throw PptValidationError(QStringLiteral("未知视觉模板：%1").arg(theme_id));
}

const LayoutDefinition& layout(const QString& layout_type) {
    ensure_registry_checked();
    if (const LayoutDefinition* found = find_entry(LAYOUTS, layout_type)) return *found;
    throw PptValidationError(QStringLiteral("未知页面版式：%1").arg(layout_type));
}

const LayoutContentContract& content_contract(const QString& layout_type) {
    ensure_registry_checked();
    if (const LayoutContentContract* found = find_entry(LAYOUT_CONTENT_CONTRACTS, layout_type)) return *found;
    throw PptValidationError(QStringLiteral("未知页面版式：%1").arg(layout_type));
}

std::optional<QColor> read_slide_color(const QString& text) {
    QStringView digits = QStringView(text).trimmed();
    if (digits.startsWith(u'#')) digits = digits.mid(1);
    if (digits.size() != 3 && digits.size() != 6) return std::nullopt;
    QString six;
    for (const QChar c : digits) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) return std::nullopt;
        six.append(c);
        if (digits.size() == 3) six.append(c);
    }
    return QColor::fromRgb(six.toUInt(nullptr, 16));
}

QColor slide_color(const QString& text, const QColor& fallback) { return read_slide_color(text).value_or(fallback); }

namespace {

constexpr qsizetype MAX_BODY_VALUES = 10;

// The trimmed non-empty bullets, then the body: every value the user gave the slide's body.
QStringList given_body_values(const PptSlide& slide) {
    QStringList values;
    for (const QString& bullet : slide.bullets) {
        const QString trimmed = python_strip(bullet);
        if (!trimmed.isEmpty()) values << trimmed;
    }
    const QString body = python_strip(slide.body);
    if (!body.isEmpty()) values << body;
    return values;
}

}  // namespace

QStringList slide_body_values(const PptSlide& slide) {
    QStringList values = given_body_values(slide);
    if (values.isEmpty()) {
        const QString subtitle = python_strip(slide.subtitle);
        if (!subtitle.isEmpty()) values << subtitle;
    }
    return values.mid(0, MAX_BODY_VALUES);
}

qsizetype shown_body_value_limit(const LayoutDefinition& layout) {
    const QString& kind = layout.renderer;
    if (kind == u"cover" || kind == u"section" || kind == u"closing") return 0;
    if (kind == u"agenda" || kind == u"two_column" || kind == u"comparison") return MAX_BODY_VALUES;
    if (kind == u"matrix") return 4;
    // The steps a layout of "3–6" steps is planned and checked for are all drawn.
    if (kind == u"process" || kind == u"timeline") return std::max(5, layout.max_bullets);
    return 5;
}

QStringList slide_shown_values(const PptSlide& slide, const LayoutDefinition& layout) {
    return slide_body_values(slide).mid(0, shown_body_value_limit(layout));
}

QStringList undrawn_body_values(const PptSlide& slide) {
    const LayoutDefinition& definition = layout(slide.layout_type);
    const qsizetype limit = shown_body_value_limit(definition);
    // What a hidden-body layout leaves out has a check of its own.
    if (limit == 0) return {};
    return given_body_values(slide).mid(limit);
}

// ---- slide titles --------------------------------------------------------------------------------

namespace {

// Office suites set the lines of these fonts about 1.45 ems apart, and lay text out on their own
// grid: a little room keeps a line that only just fits from being wrapped there.
constexpr double TITLE_LINE_EMS = 1.45;
constexpr double TITLE_WIDTH_FILL = 0.97;
constexpr double DECORATION_GAP_INCHES = 0.12;

bool overlaps(const Zone& a, const Zone& b) {
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
}

// What the theme and the layout draw on the page, beside the texts.
QList<Zone> decorations(const PptTheme& theme, const LayoutDefinition& layout) {
    QList<Zone> zones;
    if (theme.theme_id == u"dark_tech") zones << TECH_CORNER_ZONE;
    if (theme.theme_id == u"light_business") zones << BUSINESS_TOP_BAR_ZONE << BUSINESS_RULE_ZONE;
    if (theme.theme_id == u"fashion_luxe") zones << FASHION_RULE_ZONE << FASHION_RING_ZONE;
    if (theme.theme_id == u"minimal_white") zones << MINIMAL_TITLE_RULE_ZONE;
    if (layout.renderer == u"cover") zones << COVER_ACCENT_ZONE;
    if (layout.renderer == u"closing") zones << CLOSING_DISC_ZONE;
    return zones;
}

// The title zone ends short of a decoration that reaches into it from the right.
Zone title_box(const PptTheme& theme, const LayoutDefinition& layout) {
    Zone box = layout.title_zone;
    for (const Zone& mark : decorations(theme, layout)) {
        const double right = mark.left - DECORATION_GAP_INCHES;
        if (overlaps(box, mark) && right > box.left && right < box.left + box.width) box.width = right - box.left;
    }
    return box;
}

// A text's lines at `points`, each no wider than `width` (points) where the shared row-breaking
// rule allows: each row ends at the last place of the best rank that fits, so a word or number is
// parted only when it alone is wider than the line. A row that ends at blanks keeps them, so that
// the rows put together read as written; they count, for an office suite sets them on the row and
// starts another where they do not fit. Every character is measured once; a row is found in one
// pass over it, keeping the last place of each rank as it goes, so that long text takes time in
// proportion to its length.
QStringList wrap_text(const QString& text, double points, double width, const QString& family, bool bold,
                      bool* hung = nullptr) {
    PptxRowMeter meter(bold, family);
    QStringList lines;
    // A line break typed into the text keeps its paragraph: the rows after it carry on in the
    // script of the text before it.
    PptxScript carried = PptxScript::Weak;
    for (const QString& paragraph : text.split(u'\n')) {
        const QList<RowBreak> ranks = row_breaks(QStringView(paragraph));
        const qsizetype size = paragraph.size();
        // Each character's code point at the place it starts (the second half of a surrogate pair
        // holds none), and the script of the last Asian or Latin character before each place.
        std::vector<char32_t> codes(size, 0);
        std::vector<bool> starts(size, false);
        std::vector<PptxScript> before(size + 1, carried);
        for (qsizetype i = 0; i < size; ++i) {
            const QChar unit = paragraph.at(i);
            char32_t c = unit.unicode();
            before[i + 1] = before[i];
            if (unit.isHighSurrogate() && i + 1 < size && paragraph.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(unit, paragraph.at(i + 1));
            } else if (unit.isLowSurrogate() && i > 0 && paragraph.at(i - 1).isHighSurrogate()) {
                continue;
            } else if (unit.isSurrogate()) {
                c = QChar::ReplacementCharacter;
            }
            codes[i] = c;
            starts[i] = true;
            if (const PptxScript script = pptx_script(c); script != PptxScript::Weak) before[i + 1] = script;
        }
        carried = before[size];
        const auto blank = [&](qsizetype i) { return i < size && QChar::isSpace(codes[i]); };
        const QStringView rest(paragraph);
        // The paragraph's own leading and trailing blanks are not set.
        qsizetype start = 0;
        while (blank(start)) ++start;
        for (;;) {
            meter.restart(before[start] == PptxScript::Asian   ? PptxRowStart::AfterAsian
                          : before[start] == PptxScript::Latin ? PptxRowStart::AfterLatin
                                                               : PptxRowStart::Paragraph);
            // The row from `start` as long as it fits, its trailing blanks not counted.
            double trimmed_em = 0;
            bool whole = true;
            qsizetype best[4] = {-1, -1, -1, -1};  // the last place of rank Forced, Cut, Joint, Allowed or better
            qsizetype hang = -1;                   // the end of a mark let hang past the row's end
            for (qsizetype at = start + 1; at <= size; ++at) {
                const qsizetype i = at - 1;
                if (starts[i]) {
                    meter.add(codes[i]);
                    if (!QChar::isSpace(codes[i])) trimmed_em = meter.em();
                }
                if (!(trimmed_em * points <= width)) {
                    // The row holds one unit that fits it alone: the mark after it hangs rather
                    // than the unit be parted.
                    if (best[3] < 0 && i > start && hangs_past_row_end(codes[i]) &&
                        (at == size || ranks[at] == RowBreak::Allowed))
                        hang = at;
                    whole = false;
                    break;
                }
                if (at == size) break;
                // A row ends where the next one starts, past the blanks it keeps, when they fit.
                if (blank(at) || meter.em() * points > width) continue;
                for (int rank = 0; rank < 4 && int(ranks[at]) >= rank + 1; ++rank) best[rank] = at;
            }
            if (hang >= 0 && hung) *hung = true;
            if (whole || hang == size) break;  // a hanging mark may end the paragraph
            qsizetype cut = hang;
            for (int rank = 3; rank >= 0 && cut < 0; --rank) cut = best[rank];
            if (cut < 0) {
                // Not even one character fits: it takes the row alone.
                cut = start + 1;
                while (cut < size && ranks[cut] == RowBreak::Never) ++cut;
            }
            while (blank(cut)) ++cut;
            lines << rest.mid(start, cut - start).toString();
            start = cut;
        }
        qsizetype end = size;
        while (end > start && blank(end - 1)) --end;
        lines << rest.mid(start, end - start).toString();
    }
    return lines;
}

}  // namespace

SlideTitleFit fit_slide_title(const QString& title, const PptTheme& theme, const LayoutDefinition& layout) {
    const QString text = title.isEmpty() ? QStringLiteral("未命名页面") : title;
    SlideTitleFit fit;
    fit.box = title_box(theme, layout);
    const double width = (fit.box.width - 2 * TITLE_MARGIN_INCHES) * 72.0 * TITLE_WIDTH_FILL;
    const double height = (fit.box.height - 2 * TITLE_MARGIN_INCHES) * 72.0;
    // As for body text, a size whose rows need no mark hanging past the box is taken where there
    // is one, else the largest that fits with one.
    std::optional<std::pair<int, QStringList>> hanging;
    bool settled = false;
    for (int points = std::max(35, theme.title_size); points >= TITLE_MIN_POINTS; --points) {
        fit.size_points = points;
        bool hung = false;
        fit.lines = wrap_text(text, points, width, theme.font_title, true, &hung);
        // One line is what the zone is made for; more lines must share its height.
        const bool fits = fit.lines.size() == 1 || fit.lines.size() * points * TITLE_LINE_EMS <= height;
        settled = fits && !hung;
        if (settled) break;
        if (fits && !hanging) hanging.emplace(points, fit.lines);
    }
    if (!settled && hanging) std::tie(fit.size_points, fit.lines) = *hanging;
    fit.too_long = fit.lines.size() > 1 && fit.lines.size() * fit.size_points * TITLE_LINE_EMS > height;
    return fit;
}

QStringList wrap_slide_text(const QString& text, double points, double width_inches, const QString& family, bool bold,
                            bool* hung) {
    return wrap_text(text, points, width_inches * 72.0 * TITLE_WIDTH_FILL, family, bold, hung);
}

QList<QStringList> wrap_slide_bullets(const QStringList& values, bool numbered, double points, double box_width_inches,
                                      const QString& family, bool* hung) {
    QList<QStringList> lines;
    for (qsizetype k = 0; k < values.size(); ++k) {
        const QString lead = numbered ? QStringLiteral("%1  ").arg(k + 1, 2, 10, QChar(u'0')) : QStringLiteral("•  ");
        lines << wrap_slide_text(lead + values.at(k), points, box_width_inches - 2 * BULLET_MARGIN_INCHES, family,
                                 false, hung);
    }
    return lines;
}

// ---- process steps -------------------------------------------------------------------------------

namespace {

// A step box sits 1.15 in below the body zone's top, 0.9 in tall, when its text allows.
constexpr double STEP_BOX_OFFSET_INCHES = 1.15;
constexpr double STEP_BOX_MIN_HEIGHT_INCHES = 0.9;
// The box keeps 0.08 in from its neighbours; its text box sits 0.04 in inside it at the sides and
// 0.08 in at top and bottom.
constexpr double STEP_BOX_INSET_INCHES = 0.08;
constexpr double STEP_TEXT_SIDE_INCHES = 0.04;
constexpr double STEP_TEXT_END_INCHES = 0.08;

double step_lines_height(qsizetype rows, double points) { return rows * points * TITLE_LINE_EMS / 72.0; }

// The steps' lines at the largest size from 16 pt down to 12 pt at which the tallest step takes
// no more than `room` inches, or at 12 pt when none does; gives the tallest step's line count.
qsizetype set_step_lines(const QStringList& values, const QString& family, double text_width, double room,
                         double& size_points, QList<QStringList>& lines) {
    // The largest size whose lines fit with a mark hanging past a row, kept in case no smaller size
    // fits without one: an office suite sets a hanging row whole only where its own measure fits.
    std::optional<std::pair<double, QList<QStringList>>> hanging;
    qsizetype rows = 0;
    for (double points = STEP_TEXT_POINTS; points >= STEP_TEXT_MIN_POINTS; --points) {
        size_points = points;
        lines.clear();
        rows = 0;
        bool hung = false;
        for (const QString& value : values) {
            lines << wrap_slide_text(value, points, text_width, family, false, &hung);
            rows = std::max(rows, lines.last().size());
        }
        const bool fits = step_lines_height(rows, points) <= room;
        if (fits && !hung) return rows;
        if (fits && !hanging) hanging.emplace(points, lines);
    }
    if (hanging) {
        size_points = hanging->first;
        lines = hanging->second;
        rows = 0;
        for (const QStringList& value_lines : lines) rows = std::max(rows, value_lines.size());
    }
    return rows;
}

}  // namespace

ProcessStepsFit fit_process_steps(const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    ProcessStepsFit fit;
    fit.values = slide_shown_values(slide, layout);
    if (fit.values.isEmpty()) fit.values = {QStringLiteral("待补充")};
    const qsizetype count = fit.values.size();
    const Zone body = layout.body_zones.isEmpty() ? Zone{} : layout.body_zones.first();
    const double step = step_width(body, count);
    const double text_width = step_text_box_width(body, count, false) - 2 * BODY_TEXT_MARGIN_INCHES;
    // Room for lines in the tallest box: the box's and the text box's insets and the text margins off.
    const double frame = 2 * (STEP_TEXT_END_INCHES + BODY_TEXT_MARGIN_INCHES);
    const qsizetype rows =
        set_step_lines(fit.values, theme.font_body, text_width, body.height - frame, fit.size_points, fit.lines);
    const double height = std::clamp(step_lines_height(rows, fit.size_points) + frame, STEP_BOX_MIN_HEIGHT_INCHES,
                                     std::max(STEP_BOX_MIN_HEIGHT_INCHES, body.height));
    // A taller box keeps its middle on the usual line while it can, then grows down from the zone's top.
    const double top =
        std::max(body.top, body.top + STEP_BOX_OFFSET_INCHES + STEP_BOX_MIN_HEIGHT_INCHES / 2 - height / 2);
    const double left = body.left + 0.35;
    for (qsizetype i = 0; i < count; ++i) {
        const double node = left + i * step;
        fit.boxes << Zone{node + STEP_BOX_INSET_INCHES, top, step - 2 * STEP_BOX_INSET_INCHES, height};
        fit.text_boxes << Zone{node + STEP_BOX_INSET_INCHES + STEP_TEXT_SIDE_INCHES, top + STEP_TEXT_END_INCHES,
                               step_text_box_width(body, count, false), height - 2 * STEP_TEXT_END_INCHES};
        if (step_lines_height(fit.lines.at(i).size(), fit.size_points) > height - frame + 1e-9) fit.too_long << i;
    }
    fit.connector_y = top + height / 2;
    fit.connector_left = left + step / 2;
    fit.connector_right = left + step * (double(count) - 0.5);
    return fit;
}

// ---- timeline steps ------------------------------------------------------------------------------

namespace {

// The line runs 1.9 in below the body zone's top while the boxes above it allow. A box above ends
// 0.65 in over the line, a box below starts 0.4 in under it; both are 0.8 in tall when their text
// allows. The dot on the line is 0.28 in across.
constexpr double TIMELINE_LINE_OFFSET_INCHES = 1.9;
constexpr double TIMELINE_GAP_ABOVE_INCHES = 0.65;
constexpr double TIMELINE_GAP_BELOW_INCHES = 0.4;
constexpr double TIMELINE_BOX_MIN_HEIGHT_INCHES = 0.8;
constexpr double TIMELINE_DOT_INCHES = 0.28;
// A little room beyond the text margins for an office suite's own line grid.
constexpr double TIMELINE_TEXT_SLACK_INCHES = 0.06;

}  // namespace

TimelineStepsFit fit_timeline_steps(const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    TimelineStepsFit fit;
    fit.values = slide_shown_values(slide, layout);
    if (fit.values.isEmpty()) fit.values = {QStringLiteral("待补充")};
    const qsizetype count = fit.values.size();
    const Zone body = layout.body_zones.isEmpty() ? Zone{} : layout.body_zones.first();
    const double step = step_width(body, count);
    const double box_width = step_text_box_width(body, count, true);
    const double text_width = box_width - 2 * BODY_TEXT_MARGIN_INCHES;
    const double frame = 2 * (BODY_TEXT_MARGIN_INCHES + TIMELINE_TEXT_SLACK_INCHES);
    // A row of boxes above the line and one below share the zone's height.
    const double tallest = std::max(TIMELINE_BOX_MIN_HEIGHT_INCHES,
                                    (body.height - TIMELINE_GAP_ABOVE_INCHES - TIMELINE_GAP_BELOW_INCHES) / 2);
    const qsizetype rows =
        set_step_lines(fit.values, theme.font_body, text_width, tallest - frame, fit.size_points, fit.lines);
    const double height =
        std::clamp(step_lines_height(rows, fit.size_points) + frame, TIMELINE_BOX_MIN_HEIGHT_INCHES, tallest);
    // The line keeps its place while the boxes above fit over it, then moves down to make room.
    const double line = std::max(body.top + TIMELINE_LINE_OFFSET_INCHES, body.top + TIMELINE_GAP_ABOVE_INCHES + height);
    const double left = body.left + 0.35;
    for (qsizetype i = 0; i < count; ++i) {
        const double node = left + i * step;
        fit.nodes << Zone{node + step / 2 - TIMELINE_DOT_INCHES / 2, line - TIMELINE_DOT_INCHES / 2,
                          TIMELINE_DOT_INCHES, TIMELINE_DOT_INCHES};
        const double top = i % 2 == 0 ? line - TIMELINE_GAP_ABOVE_INCHES - height : line + TIMELINE_GAP_BELOW_INCHES;
        fit.text_boxes << Zone{node, top, box_width, height};
        if (step_lines_height(fit.lines.at(i).size(), fit.size_points) > height - frame + 1e-9) fit.too_long << i;
    }
    fit.connector_y = line;
    fit.connector_left = left + step / 2;
    fit.connector_right = left + step * (double(count) - 0.5);
    return fit;
}

}  // namespace qimu
