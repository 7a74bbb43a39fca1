/*
 * Fits slide decks to what their layouts can show and reports the problems that remain. The
 * optimiser works on a copy: it first moves text out of layouts that hide it, then changes the
 * layout of slides that still do not fit or splits them, and finally reindexes and validates the
 * deck, logging an action for each change or skip. The inspector leaves the project as it is, runs
 * checks slide by slide and then across the deck, and returns a sorted report with a status. Both
 * take their limits from the layout contracts and share the same helpers for hidden content and
 * keywords, so a change to one of these affects repair and report alike.
 */
#include "ai/ppt/ai_ppt_quality.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_text_fit.h"
#include "core/text.h"

namespace qimu {
namespace {

// Bullets and body on these layouts count as hidden. Normalisation moves them away,
// slide_fits_layout rejects them and check_slide reports them as blocking, so the three stay in
// step through this one list.
const QStringList HIDDEN_BODY_LAYOUTS = {QStringLiteral("cover"), QStringLiteral("closing"), QStringLiteral("section")};
// Compared with the whole trimmed title, so a longer title that merely contains one of these words
// is not flagged.
const QStringList CATEGORY_TITLES = {
    QStringLiteral("总结"),     QStringLiteral("产品策略"),  QStringLiteral("包型趋势"), QStringLiteral("市场背景"),
    QStringLiteral("市场趋势"), QStringLiteral("材质趋势"),  QStringLiteral("色彩趋势"), QStringLiteral("设计方向"),
    QStringLiteral("趋势总结"), QStringLiteral("消费者趋势")};
// More than a label: optimize_project_layouts reads this status to recognise slides inserted by
// normalisation and to prefer splitting over a change of layout.
const QString OPTIMIZED = QStringLiteral("optimized");
// Planners run the optimiser on pool threads: these are built once and only read afterwards.
const QRegularExpression QUARTER(QStringLiteral("(?<!\\w)q[1-4](?!\\w)"),
                                 QRegularExpression::UseUnicodePropertiesOption);
// With Unicode properties a Chinese character is a word character too, so "a vs b" matches while
// "方案vs方案" does not. The pattern is lower case and relies on meaning_text having lowered its
// input.
const QRegularExpression VERSUS(QStringLiteral("(?<!\\w)vs(?!\\w)"), QRegularExpression::UseUnicodePropertiesOption);
// Marks an action that changed nothing. It must stay equal to the literal that
// normalize_layout_content passes to action(), because the optimiser compares the two to tell
// skipped pages from adjusted ones.
const QString SKIP = QStringLiteral("跳过");
constexpr int MAX_SLIDES = 40;
constexpr int SPLIT_DECK_LIMIT = 12;
constexpr int SPLIT_PAGE_BULLETS = 5;

// Limits are compared in code points, so a character that takes two UTF-16 units in a QString
// still counts as one.
qsizetype length(const QString& text) { return code_point_length(text); }
QString trimmed(const QString& text) { return python_strip(text); }
bool blank(const QString& text) { return python_strip(text).isEmpty(); }

// Turns the exception for an unregistered layout into a null pointer, so one bad slide can be
// handled on its own instead of ending the pass over the deck. Callers have to test the result
// before using it.
const LayoutContentContract* contract_of(const QString& layout_type) {
    try {
        return &content_contract(layout_type);
    } catch (const PptValidationError&) {
        return nullptr;
    }
}

bool hidden_body(const PptSlide& slide) { return HIDDEN_BODY_LAYOUTS.contains(slide.layout_type); }

// Gathers what a hidden-body layout would fail to show: trimmed non-blank bullets in order, then
// the body as one last item however long it is. An empty list means that nothing is hidden.
QStringList payload_of(const PptSlide& slide) {
    QStringList items;
    for (const QString& bullet : slide.bullets) {
        if (!blank(bullet)) items << trimmed(bullet);
    }
    if (!blank(slide.body)) items << trimmed(slide.body);
    return items;
}

// Adds to the existing speaker notes and never replaces them. The kept items are passed when the
// notes are the only place left for the text.
void append_note(PptSlide& slide, const QString& notice, const QStringList& kept_items = {}) {
    QStringList parts{trimmed(slide.speaker_notes), QStringLiteral("[本地版式规范化] ") + notice};
    for (const QString& item : kept_items) parts << QStringLiteral("• ") + item;
    // Blank notes leave an empty first part, which would otherwise put a line break at the start
    // of the joined text.
    parts.removeAll(QString());
    slide.speaker_notes = parts.join(u'\n');
}

// Word characters are letters and digits of any script and the underscore.
bool has_whole_word(const QString& text, const QRegularExpression& pattern) { return pattern.match(text).hasMatch(); }

bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* needle) { return text.contains(QString::fromUtf8(needle)); });
}

// The order matters: the second word must come after the end of the first one's first occurrence
// on that line. meaning_text joins title, subtitle and bullets with spaces, so words from two
// different bullets share a line unless a field holds a line break of its own.
bool same_line(const QString& text, const QString& first, const QString& second) {
    for (const QString& line : text.split(u'\n')) {
        const qsizetype at = line.indexOf(first);
        if (at >= 0 && line.indexOf(second, at + first.size()) >= 0) return true;
    }
    return false;
}

bool mentions_timeline(const QString& text) {
    return contains_any(text, {"时间轴", "里程碑", "前期", "中期", "后期", "第一阶段", "第二阶段"}) ||
           has_whole_word(text, QUARTER);
}
// "第一" is also part of "第一阶段", which counts as a timeline word. Callers therefore ask
// mentions_timeline first, or phased plans would be taken for processes.
bool mentions_process(const QString& text) {
    return contains_any(text, {"流程", "步骤", "第一", "第二"}) ||
           same_line(text, QStringLiteral("先"), QStringLiteral("再"));
}
// The spelled-out word counts only when the caller asks for it: layout_by_meaning does, the layout
// suggestion in check_slide does not. The short form counts in both.
bool mentions_comparison(const QString& text, bool with_versus) {
    return contains_any(text, {"对比", "相比", "优势", "劣势"}) || (with_versus && text.contains(" versus ")) ||
           has_whole_word(text, VERSUS);
}

// Lowering the text is what lets "Q1" and "VS" match the lower-case patterns. The body is left
// out, so keywords there do not influence the choice of layout.
QString meaning_text(const PptSlide& slide) {
    return (QStringList{slide.title, slide.subtitle} + slide.bullets).join(u' ').toLower();
}

OptimizationAction action(qint64 page, const char* kind, const QString& detail) {
    return {page, QString::fromUtf8(kind), detail};
}

PptSlide& mark_optimized(PptSlide& slide) {
    slide.generation_status = OPTIMIZED;
    return slide;
}

}  // namespace

QString QualityIssue::severity_label() const {
    if (severity == QStringLiteral("blocking")) return QStringLiteral("阻断");
    if (severity == QStringLiteral("warning")) return QStringLiteral("重要警告");
    if (severity == QStringLiteral("suggestion")) return QStringLiteral("优化建议");
    return severity;
}

// Page 0 or less stands for the whole deck. Some messages already open with their page, such as "第
// 3 页有 2 项…", and those are returned unchanged so that the page is not named twice.
QString QualityIssue::located_message() const {
    if (page <= 0) return QStringLiteral("全篇 · ") + message;
    const QString place = QStringLiteral("第 %1 页").arg(page);
    return message.startsWith(place) ? message : place + QStringLiteral(" · ") + message;
}

// Makes one forward pass that moves hidden text to the best visible place: the slide's own
// subtitle, a later slide, a newly inserted slide, or at last the speaker notes. With protect set,
// slides edited by the user neither give nor receive text, and the skip is logged. Without an
// eligible set each slide is considered.
NormalizationResult normalize_layout_content(const QList<PptSlide>& input, bool protect,
                                             const std::optional<QSet<QString>>& eligible) {
    NormalizationResult result;
    QList<PptSlide>& slides = result.slides;
    slides = input;
    for (qsizetype i = 0; i < slides.size(); ++i) {
        PptSlide& slide = slides[i];
        if (eligible && !eligible->contains(slide.slide_id)) continue;
        const qint64 page = i + 1;
        // An agenda shows bullets but not a long body, so the body becomes its last bullet. The
        // slide may then hold more bullets than it can show, which the optimiser deals with
        // afterwards.
        if (slide.layout_type == QStringLiteral("agenda") && !blank(slide.body)) {
            if (protect && slide.user_modified) {
                ++result.skipped_user_modified;
                result.actions << action(page, "跳过", QStringLiteral("目录页包含手工修改，未自动转换长正文"));
            } else {
                slide.bullets << trimmed(slide.body);
                slide.body.clear();
                mark_optimized(slide);
                result.actions << action(page, "转换内容", QStringLiteral("目录长正文已转换为可见目录项"));
            }
        }
        if (!hidden_body(slide)) continue;
        const QStringList payload = payload_of(slide);
        if (payload.isEmpty()) continue;
        if (protect && slide.user_modified) {
            ++result.skipped_user_modified;
            result.actions << action(page, "跳过", QStringLiteral("页面包含手工修改，未自动迁移隐藏内容"));
            continue;
        }
        const LayoutContentContract* contract = contract_of(slide.layout_type);
        const QString notice =
            slide.layout_type == QStringLiteral("cover")
                ? HIDDEN_CONTENT_NOTICE
                : (contract ? contract->capacity_label : QString()) + QStringLiteral("；原正文已转移到可见区域。");
        const bool closing = slide.layout_type == QStringLiteral("closing");
        const bool pause = closing || slide.layout_type == QStringLiteral("section");
        // A closing or section slide with a single item and no subtitle can show that item itself,
        // so nothing has to leave the page. Two items, or a subtitle already in place, send the
        // text on to the search below.
        if (pause && payload.size() == 1 && blank(slide.subtitle)) {
            slide.subtitle = payload.first();
            slide.bullets.clear();
            slide.body.clear();
            append_note(slide, notice);
            mark_optimized(slide);
            result.actions << action(page, "迁移内容", QStringLiteral("正文要点已转为本页副标题"));
            continue;
        }
        // Looks for the nearest later slide that can show bullets. Agendas are passed over, since
        // foreign text would read as agenda entries. Free room is not checked here: the receiver
        // is marked optimized, and the optimiser may split it or change its layout later.
        qsizetype target = -1;
        for (qsizetype j = i + 1; j < slides.size(); ++j) {
            const PptSlide& later = slides.at(j);
            const LayoutContentContract* later_contract = contract_of(later.layout_type);
            if (later_contract && later_contract->max_bullets > 0 && later.layout_type != QStringLiteral("agenda") &&
                !(protect && later.user_modified)) {
                target = j;
                break;
            }
        }
        // A closing slide gets no follow-up page, so it is not pushed away from the end by its own
        // leftovers. The size test keeps the insert from taking the deck past MAX_SLIDES. The loop
        // visits the new slide next and passes over it, because title_content does not hide its
        // body.
        if (target < 0 && slides.size() < MAX_SLIDES && !closing) {
            PptSlide inserted;
            inserted.layout_type = QStringLiteral("title_content");
            inserted.section = slide.section;
            inserted.title = cut_code_points(slide.section.isEmpty() ? QStringLiteral("补充说明") : slide.section, 24);
            inserted.generation_status = OPTIMIZED;
            slides.insert(i + 1, inserted);
            target = i + 1;
        }
        PptSlide& current = slides[i];  // the insert may have moved the list
        if (target >= 0) {
            PptSlide& receiver = slides[target];
            // The moved items go in front of the receiver's own bullets, because they came from an
            // earlier page and should still be read first. The source references go along without
            // duplicates, so moved figures keep their citations.
            receiver.bullets = payload + receiver.bullets;
            for (const QString& ref : current.source_refs) {
                if (!receiver.source_refs.contains(ref)) receiver.source_refs << ref;
            }
            current.bullets.clear();
            current.body.clear();
            append_note(current, notice);
            mark_optimized(current);
            mark_optimized(receiver);
            result.actions << action(page, "迁移内容",
                                     QStringLiteral("%1 条隐藏内容已移至第 %2 页").arg(payload.size()).arg(target + 1));
        } else {
            // Reached when no later slide can take the text and none may be inserted, for example
            // a final closing slide with two items. The whole payload goes into the notes, so
            // clearing the fields loses nothing.
            current.bullets.clear();
            current.body.clear();
            append_note(current, notice, payload);
            mark_optimized(current);
            result.actions << action(page, "迁移内容", QStringLiteral("隐藏内容已完整保留在演讲备注"));
        }
    }
    // Inserts shift the slides behind them, so the order values are rewritten from the final
    // positions, starting at zero.
    for (qsizetype i = 0; i < slides.size(); ++i) slides[i].order = i;
    return result;
}

// Tells whether the optimiser may leave a slide alone. An unknown layout or a blank title also
// gives false, and so does an overlong title, although the optimiser has no step that shortens
// text and may still pass such a slide through unchanged.
bool slide_fits_layout(const PptSlide& slide) {
    const LayoutContentContract* contract = contract_of(slide.layout_type);
    if (!contract || blank(slide.title)) return false;
    if (length(slide.title) > contract->max_title_chars() || length(slide.subtitle) > contract->max_subtitle_chars()) {
        return false;
    }
    if (hidden_body(slide) && !payload_of(slide).isEmpty()) return false;
    const qsizetype bullets = slide.bullets.size();
    if (bullets > contract->max_bullets) return false;
    // Too few bullets matter only when there are some and no body supports them. A slide without
    // bullets passes this test.
    if (bullets > 0 && bullets < contract->min_bullets && blank(slide.body)) return false;
    // A limit of zero means the layout draws no body, so a body of mere whitespace still fits,
    // which a plain length comparison would reject.
    if (contract->max_body_chars() == 0 ? !blank(slide.body) : length(slide.body) > contract->max_body_chars()) {
        return false;
    }
    return !(contract->image_slot_count == 0 && !slide.image_slots.isEmpty());
}

// Picks a layout from keywords, but only where the bullet count suits it. Four bullets mentioning
// "q1" give a timeline; seven are too many for that and fall through to two_column. Tests run from
// the narrowest meaning to the broadest, so their order decides when several keywords occur.
QString layout_by_meaning(const PptSlide& slide) {
    const qsizetype n = slide.bullets.size();
    const QString text = meaning_text(slide);
    if (n == 4 && contains_any(text, {"矩阵", "象限", "高低", "四类"})) return QStringLiteral("matrix");
    if (n >= 3 && n <= 6 && mentions_timeline(text)) return QStringLiteral("timeline");
    if (n >= 3 && n <= 5 && mentions_process(text)) return QStringLiteral("process");
    if (n >= 4 && n <= 6 && mentions_comparison(text, true)) return QStringLiteral("comparison");
    return n <= 8 ? QStringLiteral("two_column") : QStringLiteral("title_content");
}

// Spreads the bullets evenly instead of filling pages to the limit. Eleven bullets need three
// pages; 11 / 3 is 3 with 2 left over, so the first two pages get one more and the result is 4, 4,
// 3 and not 5, 5, 1. Blank bullets are dropped and the order is kept.
QList<PptSlide> balanced_split(const PptSlide& slide) {
    QStringList items;
    for (const QString& bullet : slide.bullets) {
        if (!blank(bullet)) items << bullet;
    }
    const qsizetype count = items.size();
    // Rounds up to whole pages. The lower bound of one keeps a slide whose bullets are all blank
    // from vanishing from the deck.
    const qsizetype pages = std::max<qsizetype>(1, (count + SPLIT_PAGE_BULLETS - 1) / SPLIT_PAGE_BULLETS);
    QList<PptSlide> result;
    qsizetype next = 0;
    for (qsizetype p = 0; p < pages; ++p) {
        const qsizetype share = count / pages + (p < count % pages ? 1 : 0);
        PptSlide page = slide;
        page.layout_type = QStringLiteral("title_content");
        page.bullets = items.mid(next, share);
        page.generation_status = OPTIMIZED;
        next += share;
        if (p > 0) {
            // The first page keeps the id, title and subtitle of the source slide. Each later page
            // needs an id of its own, since the copy would otherwise repeat the first one.
            page.slide_id = new_id();
            const QString first = page.bullets.value(0);
            // Passing both values to one arg() call replaces them in a single step, so a "%2"
            // inside the section name is not mistaken for a placeholder. The result is cut to 24
            // code points.
            page.title = cut_code_points(
                slide.section.isEmpty() ? first : QStringLiteral("%1 · %2").arg(slide.section, first), 24);
            page.subtitle.clear();
        }
        result << page;
    }
    return result;
}

// Handles the whole deck, or the one slide named by slide_id, and throws when that id does not
// exist. An exception from the final validation also reaches the caller, while the project passed
// in stays untouched.
OptimizationResult optimize_project_layouts(const PptProject& project, const std::optional<QString>& slide_id,
                                            bool protect) {
    PptProject copy = project;
    if (slide_id && std::none_of(copy.slides.begin(), copy.slides.end(),
                                 [&](const PptSlide& slide) { return slide.slide_id == *slide_id; })) {
        throw PptValidationError(QStringLiteral("待优化的幻灯片不存在。"));
    }
    // Collected before normalisation runs, so that a slide whose id is missing here can later be
    // recognised as one inserted by it.
    QSet<QString> original_ids;
    for (const PptSlide& slide : copy.slides) original_ids.insert(slide.slide_id);
    const auto selected_at_start = [&](const PptSlide& slide) { return !slide_id || slide.slide_id == *slide_id; };

    std::optional<QSet<QString>> eligible;
    if (slide_id) eligible = QSet<QString>{*slide_id};
    NormalizationResult normalized = normalize_layout_content(copy.slides, protect, eligible);
    // Inserts land behind the slide being visited, so a page number logged during normalisation
    // still equals index + 1 in the finished list. The set prevents a protected slide from being
    // counted as skipped twice.
    QSet<qint64> skipped_pages;
    for (const OptimizationAction& a : normalized.actions) {
        if (a.action == SKIP) skipped_pages.insert(a.page);
    }

    OptimizationResult result;
    result.actions = normalized.actions;
    result.skipped_user_modified = normalized.skipped_user_modified;
    const qsizetype deck_size = normalized.slides.size();
    QList<PptSlide> built;
    for (qsizetype index = 0; index < normalized.slides.size(); ++index) {
        PptSlide slide = normalized.slides.at(index);
        // This is the position in the new deck, which moves ahead of index once an earlier slide
        // has been split. The skipped pages below are therefore looked up by index + 1 and not by
        // this number.
        const qint64 page = built.size() + 1;
        // A slide inserted on behalf of the chosen one has an id the caller could not name, so it
        // is accepted by its unknown id together with its status. It may itself need splitting.
        const bool selected = selected_at_start(slide) ||
                              (!original_ids.contains(slide.slide_id) && slide.generation_status == OPTIMIZED);
        if (!selected || (protect && slide.user_modified)) {
            if (selected && !skipped_pages.contains(index + 1)) ++result.skipped_user_modified;
            built << slide;
            continue;
        }
        if (slide_fits_layout(slide)) {
            built << slide;
            continue;
        }
        const LayoutContentContract* contract = contract_of(slide.layout_type);
        // Images would stay invisible in a layout without image slots. The contract is fetched
        // again after the change, because the bullet checks that follow must use the limits of the
        // new layout.
        if (!slide.image_slots.isEmpty() && contract && contract->image_slot_count == 0) {
            const QString old = slide.layout_type;
            slide.layout_type = QStringLiteral("text_left_image_right");
            mark_optimized(slide);
            contract = contract_of(slide.layout_type);
            result.actions << action(page, "更换版式",
                                     QStringLiteral("%1 → text_left_image_right，以显示图片槽位").arg(old));
        }
        const qsizetype n = slide.bullets.size();
        // Too many bullets lead to a split or a new layout, and the text is kept either way. A
        // slide already marked optimized is split if the deck stays within 12 pages: 7 bullets in
        // a 10-page deck need 2 pages, giving 11, so it becomes 4 and 3. In a 12-page deck that
        // would give 13, so those 7 bullets get a roomier layout instead. Above 8 bullets the
        // slide is split in any case.
        if (contract && n > contract->max_bullets) {
            const qsizetype pages_needed = (n + SPLIT_PAGE_BULLETS - 1) / SPLIT_PAGE_BULLETS;
            if (slide.generation_status == OPTIMIZED && n > SPLIT_PAGE_BULLETS &&
                deck_size + pages_needed - 1 <= SPLIT_DECK_LIMIT) {
                const QList<PptSlide> pages = balanced_split(slide);
                built << pages;
                result.actions << action(
                    page, "拆分页",
                    QStringLiteral("迁移后的 %1 条要点均衡拆为 %2 页，原文未删减").arg(n).arg(pages.size()));
            } else if (n <= 8) {
                const QString old = slide.layout_type;
                slide.layout_type = layout_by_meaning(slide);
                mark_optimized(slide);
                built << slide;
                result.actions << action(page, "更换版式",
                                         QStringLiteral("%1 → %2，容纳 %3 条要点").arg(old, slide.layout_type).arg(n));
            } else {
                const QList<PptSlide> pages = balanced_split(slide);
                built << pages;
                result.actions << action(page, "拆分页",
                                         QStringLiteral("%1 条要点拆为 %2 页，原文未删减").arg(n).arg(pages.size()));
            }
            continue;
        }
        static const QStringList structured = {QStringLiteral("agenda"),     QStringLiteral("matrix"),
                                               QStringLiteral("process"),    QStringLiteral("timeline"),
                                               QStringLiteral("comparison"), QStringLiteral("two_column")};
        // Layouts with a fixed structure look broken when partly filled, so fewer bullets than the
        // minimum move the slide to a plainer layout. Slides with no bullets are left alone here.
        if (contract && n > 0 && n < contract->min_bullets && structured.contains(slide.layout_type)) {
            const QString old = slide.layout_type;
            slide.layout_type = n >= 3 && n <= 5 ? QStringLiteral("key_points") : QStringLiteral("title_content");
            mark_optimized(slide);
            result.actions << action(page, "更换版式",
                                     QStringLiteral("%1 → %2，为较少内容保留稳定留白").arg(old, slide.layout_type));
        }
        built << slide;
    }
    copy.slides = built;
    // Slides were added and replaced, so positions are renewed first and the target count is then
    // derived from the new size. Validation comes last so that it sees the deck exactly as it will
    // be returned.
    copy.reindex();
    copy.target_slide_count = std::clamp<qint64>(copy.slides.size(), 1, MAX_SLIDES);
    copy.updated_at = ppt_utc_now();
    copy.validate();

    // A set, because one page can log several actions, such as a change for images followed by
    // another for its bullets, and should count once.
    QSet<qint64> adjusted;
    for (const OptimizationAction& a : result.actions) {
        if (a.action != SKIP) adjusted.insert(a.page);
    }
    result.adjusted_page_count = static_cast<int>(adjusted.size());
    result.project = copy;
    return result;
}

OptimizationResult preview_optimization(const PptProject& project, const std::optional<QString>& slide_id,
                                        bool protect) {
    const PptProject copy = project;
    return optimize_project_layouts(copy, slide_id, protect);
}

// Reduces text to lower-case letters and digits, so "Q1：趋势" and "q1 趋势" compare equal. Working on
// whole code points keeps rare characters outside the basic plane intact.
QString normalized_heading(const QString& text) {
    QString result;
    for (const char32_t c : text.toLower().toUcs4()) {
        if (QChar::isLetterOrNumber(c)) result += QString::fromUcs4(&c, 1);
    }
    return result;
}

// Returns twice the number of matched characters divided by the combined length, from 0 to 1. It
// takes the longest common block, then repeats on what lies to the left and right of it. For
// "abcd" and "bcde" the block is "bcd", giving 2 × 3 / 8 = 0.75. Two empty texts score 1.0, so
// callers must rule those out themselves.
double text_similarity(const QString& first, const QString& second) {
    const QList<uint> a = first.toUcs4();
    const QList<uint> b = second.toUcs4();
    const qsizetype total = a.size() + b.size();
    if (total == 0) return 1.0;
    // Positions of each character in b; characters too common in a long b never match.
    std::map<uint, std::vector<qsizetype>> where;
    for (qsizetype j = 0; j < b.size(); ++j) where[b[j]].push_back(j);
    if (b.size() >= 200) {
        // Integer division makes this a whole count: with 250 characters in b the limit is 3, so a
        // character found four times is dropped. This also keeps the position lists short for long
        // texts.
        const qsizetype popular = 1 + b.size() / 100;
        for (auto it = where.begin(); it != where.end();) {
            it = static_cast<qsizetype>(it->second.size()) > popular ? where.erase(it) : std::next(it);
        }
    }
    qsizetype matched = 0;
    // Holds half-open ranges still to be compared, as start and end in a, then in b. A list
    // replaces recursion, and the order of processing does not affect the sum.
    std::vector<std::array<qsizetype, 4>> pending{{0, a.size(), 0, b.size()}};
    while (!pending.empty()) {
        const auto [alo, ahi, blo, bhi] = pending.back();
        pending.pop_back();
        qsizetype best_i = alo;
        qsizetype best_j = blo;
        qsizetype best = 0;
        // For each position in b, the length of the match that ends there and at the previous
        // character of a. Only the previous row is needed, so it is swapped out after each
        // character.
        QHash<qsizetype, qsizetype> run;
        for (qsizetype i = alo; i < ahi; ++i) {
            QHash<qsizetype, qsizetype> next;
            const auto found = where.find(a[i]);
            if (found != where.end()) {
                for (const qsizetype j : found->second) {
                    // Positions were stored in ascending order, so those before the window are
                    // skipped and the first one past it ends the search.
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    const qsizetype k = run.value(j - 1, 0) + 1;
                    next.insert(j, k);
                    // The strict comparison keeps the first block found among equally long ones,
                    // which makes the result repeatable.
                    if (k > best) {
                        best_i = i - k + 1;
                        best_j = j - k + 1;
                        best = k;
                    }
                }
            }
            run.swap(next);
        }
        if (best == 0) continue;
        matched += best;
        // A side is worth comparing only if both texts have characters left there.
        if (alo < best_i && blo < best_j) pending.push_back({alo, best_i, blo, best_j});
        if (best_i + best < ahi && best_j + best < bhi) pending.push_back({best_i + best, ahi, best_j + best, bhi});
    }
    return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

namespace {

class IssueList {
public:
    void add(const char* severity, qint64 page, const char* code, const QString& message, const char* suggestion) {
        add(severity, page, code, message, QString::fromUtf8(suggestion));
    }
    void add(const char* severity, qint64 page, const char* code, const QString& message, const QString& suggestion) {
        issues << QualityIssue{QString::fromLatin1(severity), page, QString::fromLatin1(code), message, suggestion};
    }
    QList<QualityIssue> issues;
};

const char* const PREFER_SUGGESTION = "仅在分组结构清晰时更换，原文保持不变。";

// Stops at Chinese sentence marks or a line break and leaves the mark out. Text without any of
// them is returned whole.
QString first_sentence(const QString& body) {
    static const QRegularExpression stop(QStringLiteral("[。！？；\\n]"));
    const QString text = trimmed(body);
    const qsizetype at = text.indexOf(stop);
    return at < 0 ? text : text.left(at);
}

QString slot_name(const ImageSlot& slot) {
    if (!slot.file_name.isEmpty()) return slot.file_name;
    const QString name = QFileInfo(slot.source_path).fileName();
    return name.isEmpty() ? slot.source_path : name;
}

// Counts decimal digits of any script, but not number words: "增长三成" holds no digit and so asks for
// no source.
bool has_decimal_digit(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

QString plain_text(const PptSlide& slide) {
    return normalized_heading((QStringList{slide.title, slide.subtitle, slide.body} + slide.bullets).join(u' '));
}

// Per-slot image checks; returns the digest the slot counts under for repeated images.
QString check_image_slot(IssueList& out, qint64 page, const ImageSlot& slot, const LayoutContentContract& contract) {
    // The three failures below each end the check, since a file that is missing or unreadable has
    // no size to judge. An empty slot is worth a warning only if the layout shows images at all;
    // otherwise check_slide already reports the slot as invisible.
    if (slot.source_path.isEmpty()) {
        if (contract.image_slot_count > 0) {
            out.add("warning", page, "empty_image_slot", QStringLiteral("图片版式仍有空图片槽位。"),
                    "补充图片，或保留占位后确认导出。");
        }
        return slot.sha256;
    }
    if (!QFileInfo(slot.source_path).isFile()) {
        out.add("blocking", page, "broken_image", QStringLiteral("图片文件不存在：%1").arg(slot_name(slot)),
                "重新选择可访问的图片。");
        return slot.sha256;
    }
    ImageInspection inspection;
    try {
        inspection = inspect_image(slot.source_path);
    } catch (const PptError&) {
        out.add("blocking", page, "corrupt_image", QStringLiteral("图片损坏或格式无效：%1").arg(slot_name(slot)),
                "重新选择可正常解码的 PNG、JPEG 或 WebP。");
        return slot.sha256;
    }
    if (inspection.width < 900 || inspection.height < 500) {
        out.add("warning", page, "low_resolution_image",
                QStringLiteral("图片分辨率偏低（%1 × %2）。").arg(inspection.width).arg(inspection.height),
                "建议更换更高分辨率图片，避免导出后模糊。");
    }
    // Flags shapes more than 2.4 times wider or narrower than 1.4, that is above 3.36 or below
    // about 0.58. A 1080 × 1920 portrait gives 0.56 and is flagged, 1600 × 900 gives 1.78 and is
    // not. The lower bound on the height avoids a division by zero.
    const double ratio = static_cast<double>(inspection.width) / std::max<double>(1.0, inspection.height);
    if (ratio / 1.4 > 2.4 || 1.4 / ratio > 2.4) {
        out.add("suggestion", page, "image_aspect_mismatch", QStringLiteral("图片宽高比与槽位差异较大，裁切空间有限。"),
                "尝试 contain，或选择构图比例更接近的图片。");
    }
    // Falls back to the digest just computed, so a slot that never had one stored still takes part
    // in the search for repeated images.
    return slot.sha256.isEmpty() ? inspection.sha256 : slot.sha256;
}

// A value as an issue quotes it: its first 15 characters and "…" when it is longer than 16.
QString quoted_value(const QString& value) {
    const QString shown = code_point_length(value) > 16 ? cut_code_points(value, 15) + u'…' : value;
    return u'“' + shown + u'”';
}

// Body values past what the layout draws reach neither the slide nor the speaker notes: the user
// hears of each such slide before exporting it.
void check_undrawn_values(IssueList& out, qint64 page, const PptSlide& slide) {
    const QStringList undrawn = undrawn_body_values(slide);
    if (undrawn.isEmpty()) return;
    QStringList quoted;
    for (const QString& value : undrawn) quoted << quoted_value(value);
    out.add("warning", page, "undrawn_content",
            QStringLiteral("第 %1 页有 %2 项内容不会出现在幻灯片上：%3。")
                .arg(page)
                .arg(undrawn.size())
                .arg(quoted.join(QStringLiteral("、"))),
            QStringLiteral("本版式只显示前 %1 项；拆分页、改用容量更大的版式，或移入演讲备注。")
                .arg(shown_body_value_limit(layout(slide.layout_type))));
}

// A subtitle or emphasis that the layout does not draw is in neither the slide nor its notes.
void check_undrawn_fields(IssueList& out, qint64 page, const PptSlide& slide) {
    const QList<std::pair<QString, QString>> fields = undrawn_fields(slide);
    if (fields.isEmpty()) return;
    QStringList names;
    QStringList quoted;
    for (const auto& [name, value] : fields) {
        names << name;
        quoted << name + quoted_value(python_strip(value));
    }
    out.add("warning", page, "undrawn_field",
            QStringLiteral("第 %1 页填写的%2不会出现在幻灯片上：%3。")
                .arg(page)
                .arg(names.join(QStringLiteral("和")), quoted.join(QStringLiteral("、"))),
            "本版式不显示这些字段；把内容并入标题或正文，或移入演讲备注。");
}

// Text that runs past its box even at the smallest size the fit allows: the user hears of each
// such value before exporting it, in the words the editor's capacity line uses for steps and
// nodes. `colours` is null when the project names no known theme.
void check_text_fits(IssueList& out, qint64 page, const PptSlide& slide, const PptTheme* colours) {
    if (!colours) return;
    QStringList outside;
    QList<TextOverflow> steps;
    // Plain texts are gathered into one warning for the page, while steps and timeline nodes get
    // one each, because their message and advice depend on the single item.
    for (const TextOverflow& overflow : text_overflows(slide, *colours)) {
        if (overflow.kind == TextOverflow::Kind::Text)
            outside << quoted_value(overflow.value);
        else
            steps << overflow;
    }
    if (!outside.isEmpty()) {
        out.add("warning", page, "text_overflow",
                QStringLiteral("第 %1 页有 %2 项文字超出文本框：%3。")
                    .arg(page)
                    .arg(outside.size())
                    .arg(outside.join(QStringLiteral("、"))),
                "缩到最小字号仍放不下；缩短文字、拆分页，或把细节移入演讲备注。");
    }
    for (const TextOverflow& step : steps) {
        const bool node = step.kind == TextOverflow::Kind::TimelineNode;
        out.add("warning", page, "long_step", long_step_message(step) + u'。',
                node ? "缩短该节点或拆成两个节点，细节移入演讲备注。" : "缩短该步骤或拆成两步，细节移入演讲备注。");
    }
}

// Runs the checks that need only one slide and its own contract. The digests of its images are
// appended to image_uses, where inspect_project_quality later counts them across the deck.
void check_slide(IssueList& out, qint64 page, const PptSlide& slide, const LayoutContentContract& contract,
                 const PptTheme* colours, bool fourth_in_run, QList<std::pair<QString, qint64>>& image_uses) {
    const qsizetype title_length = length(slide.title);
    if (blank(slide.title)) {
        out.add("blocking", page, "missing_title", QStringLiteral("页面缺少标题。"), "补充能概括本页观点的标题。");
    }
    if (hidden_body(slide) && !payload_of(slide).isEmpty()) {
        out.add("blocking", page, "hidden_content",
                slide.layout_type == QStringLiteral("cover")
                    ? HIDDEN_CONTENT_NOTICE
                    : QStringLiteral("%1，当前正文要点不会显示。").arg(contract.capacity_label),
                "运行自动优化，迁移到下一页或演讲备注。");
    }
    if (!slide.image_slots.isEmpty() && contract.image_slot_count == 0) {
        out.add("blocking", page, "image_slot_invisible", QStringLiteral("当前版式不会显示已有图片槽位。"),
                "改用左图右文或左文右图版式。");
    }
    if (title_length > contract.max_title_chars()) {
        // Slightly too long is a warning, more than one and a half times the limit blocks. With a
        // limit of 24, titles of 25 to 36 characters warn and 37 blocks. The body check below
        // follows the same scheme.
        out.add(title_length > 1.5 * contract.max_title_chars() ? "blocking" : "warning", page, "long_title",
                QStringLiteral("标题 %1 字，超过本版式 %2 字容量。").arg(title_length).arg(contract.max_title_chars()),
                "缩短标题或更换内容版式。");
    }
    if (length(slide.subtitle) > contract.max_subtitle_chars()) {
        out.add("warning", page, "long_subtitle", QStringLiteral("副标题偏长，可能压缩页面留白。"),
                "保留一句核心说明。");
    }
    if (slide.bullets.size() > contract.max_bullets) {
        out.add("blocking", page, "bullet_overflow",
                QStringLiteral("本页有 %1 条要点，超过“%2”的可见容量。")
                    .arg(slide.bullets.size())
                    .arg(contract.capacity_label),
                "自动改版或拆分页。");
    }
    const qsizetype body_length = length(slide.body);
    if (contract.max_body_chars() == 0 && !blank(slide.body)) {
        out.add("blocking", page, "body_invisible", QStringLiteral("当前版式不显示正文文本。"),
                "迁移到副标题、下一页或演讲备注。");
    }
    if (contract.max_body_chars() > 0 && body_length > contract.max_body_chars()) {
        out.add(body_length > 1.5 * contract.max_body_chars() ? "blocking" : "warning", page, "body_overflow",
                QStringLiteral("正文 %1 字，超过建议容量 %2 字。").arg(body_length).arg(contract.max_body_chars()),
                "拆分正文或分页。");
    }
    for (qsizetype k = 0; k < slide.bullets.size(); ++k) {
        const qsizetype bullet_length = length(trimmed(slide.bullets.at(k)));
        if (bullet_length > 70) {
            out.add("warning", page, "long_bullet",
                    QStringLiteral("第 %1 条要点过长（%2 字）。").arg(k + 1).arg(bullet_length),
                    "拆成短句或移入演讲备注。");
        }
    }
    check_undrawn_values(out, page, slide);
    check_undrawn_fields(out, page, slide);
    check_text_fits(out, page, slide, colours);
    // A non-blank body counts as one supporting point, so two bullets and a body satisfy a minimum
    // of three.
    if (contract.min_bullets > 0 && slide.bullets.size() + (blank(slide.body) ? 0 : 1) < contract.min_bullets) {
        out.add("warning", page, "underfilled",
                QStringLiteral("内容量偏少；“%1”通常能形成更稳定的层级。").arg(contract.capacity_label),
                "补充已有材料中的支撑点，或改用更轻量版式。");
    }
    const QString heading = normalized_heading(slide.title);
    // The lead is the first thing read below the title: the first bullet, or the first sentence of
    // the body when there are no bullets. The test for an empty heading stops a title made only of
    // punctuation from matching an empty subtitle.
    const QString lead = slide.bullets.isEmpty() ? first_sentence(slide.body) : slide.bullets.first();
    if (!heading.isEmpty() && (heading == normalized_heading(slide.subtitle) || heading == normalized_heading(lead))) {
        out.add("warning", page, "repeated_heading", QStringLiteral("标题与副标题或首条正文重复。"),
                "让标题表达结论，正文提供证据。");
    }
    if (CATEGORY_TITLES.contains(trimmed(slide.title))) {
        out.add("warning", page, "category_only_title", QStringLiteral("标题只是栏目名称，没有表达本页结论。"),
                "改为带判断或行动含义的结论式标题。");
    }
    if (slide.layout_type == QStringLiteral("closing") &&
        !contains_any(QStringList{slide.title, slide.subtitle, slide.emphasis, slide.speaker_notes}.join(u'\n'),
                      {"行动", "下一步", "建议", "决定", "联系", "谢谢", "感谢", "讨论", "启动", "确认"})) {
        out.add("warning", page, "weak_closing", QStringLiteral("结束页缺少明确行动、结论或结束语。"),
                "补充下一步、讨论提示或联系方式占位。");
    }
    for (const ImageSlot& slot : slide.image_slots) {
        // One entry is added per slot, so an image used twice on the same page counts twice. Empty
        // digests are left out, as unrelated slots would otherwise look like the same image.
        const QString digest = check_image_slot(out, page, slot, contract);
        if (!digest.isEmpty()) image_uses << std::pair{digest, page};
    }
    if (contract.image_slot_count > 0 && slide.image_slots.isEmpty()) {
        out.add("warning", page, "missing_image_slot", QStringLiteral("图片版式没有图片槽位。"),
                "添加图片槽位或改用纯文字版式。");
    }
    const bool has_refs =
        std::any_of(slide.source_refs.begin(), slide.source_refs.end(), [](const QString& ref) { return !blank(ref); });
    // References that are blank do not count as sources. Any digit in the title, body or bullets
    // is enough, even a page's year, which is why this is only a suggestion.
    if (!has_refs && has_decimal_digit((QStringList{slide.title, slide.body} + slide.bullets).join(u' '))) {
        out.add("suggestion", page, "missing_reference", QStringLiteral("本页含数字，但未填写来源引用。"),
                "如数字属于外部事实，请在来源引用中补充出处。");
    }
    if (fourth_in_run) {
        out.add("suggestion", page, "layout_repetition", QStringLiteral("连续 4 页使用相同版式，节奏较单一。"),
                "在不改变内容的前提下考虑对比、流程或图文版式。");
    }
    // At most one layout is suggested, with the timeline first because its words overlap with
    // those for a process. Unlike the optimiser, this branch ignores the bullet count and leaves
    // the decision to the user.
    if (slide.layout_type == QStringLiteral("title_content")) {
        const QString text = meaning_text(slide);
        if (mentions_timeline(text)) {
            out.add("suggestion", page, "prefer_timeline", QStringLiteral("内容包含时间节点，可考虑时间轴版式。"),
                    PREFER_SUGGESTION);
        } else if (mentions_process(text)) {
            out.add("suggestion", page, "prefer_process", QStringLiteral("内容包含顺序步骤，可考虑流程版式。"),
                    PREFER_SUGGESTION);
        } else if (mentions_comparison(text, false)) {
            out.add("suggestion", page, "prefer_comparison", QStringLiteral("内容形成两组对照，可考虑对比版式。"),
                    PREFER_SUGGESTION);
        } else if (contains_any(text, {"矩阵", "象限"}) ||
                   same_line(text, QStringLiteral("风险"), QStringLiteral("机会")) ||
                   same_line(text, QStringLiteral("机会"), QStringLiteral("风险"))) {
            out.add("suggestion", page, "prefer_matrix", QStringLiteral("内容包含二维组合，可考虑矩阵版式。"),
                    PREFER_SUGGESTION);
        }
    }
}

// An unknown severity ranks with the suggestions, just as finish() counts it among them.
int severity_rank(const QString& severity) {
    if (severity == QStringLiteral("blocking")) return 0;
    if (severity == QStringLiteral("warning")) return 1;
    return 2;
}

QualityReport finish(QList<QualityIssue> issues) {
    QualityReport report;
    for (const QualityIssue& issue : issues) {
        if (issue.severity == QStringLiteral("blocking"))
            ++report.blocking_count;
        else if (issue.severity == QStringLiteral("warning"))
            ++report.warning_count;
        else
            ++report.suggestion_count;
    }
    // The worst severity present decides the status, so a deck with nothing but suggestions still
    // counts as exportable.
    report.status = report.blocking_count > 0  ? QStringLiteral("需要修复")
                    : report.warning_count > 0 ? QStringLiteral("建议优化")
                                               : QStringLiteral("可导出");
    report.issues = std::move(issues);
    return report;
}

}  // namespace

// Problems become entries in the report: an invalid project is noted as blocking and the checks go
// on, so the user sees the other findings in the same run.
QualityReport inspect_project_quality(const PptProject& project) {
    IssueList out;
    try {
        PptProject copy = project;
        copy.validate();
    } catch (const PptValidationError& e) {
        out.add("blocking", 0, "not_exportable", QStringLiteral("项目当前无法导出：%1").arg(e.message()),
                "修复项目结构后重新检查。");
    }
    // Returning here spares an empty deck the later findings, such as a missing closing page, that
    // would only repeat that it has no slides.
    if (project.slides.isEmpty()) {
        out.add("blocking", 0, "empty_deck", QStringLiteral("演示文稿没有任何页面。"), "至少添加一页后再导出。");
        return finish(out.issues);
    }

    const PptTheme* colours = nullptr;
    try {
        colours = &theme(project.theme_id);
    } catch (const PptValidationError&) {
        // Reported above as not exportable; the step boxes are then not measured.
    }
    QList<std::pair<QString, qint64>> image_uses;
    QString run_layout;
    int run_length = 0;
    for (qsizetype i = 0; i < project.slides.size(); ++i) {
        const PptSlide& slide = project.slides.at(i);
        const qint64 page = i + 1;
        const LayoutContentContract* contract = contract_of(slide.layout_type);
        // Without a contract there are no limits to check against, so the slide gets this one
        // issue here. The comparisons of titles and neighbouring pages further down still include
        // it.
        if (!contract) {
            out.add("blocking", page, "illegal_layout", QStringLiteral("页面使用了未注册的版式。"),
                    "改为 14 种受支持版式之一。");
            continue;
        }
        // Counts equal layouts in a row. Passing on whether the count is exactly 4 reports a
        // longer run once, on its fourth page, and not again on the fifth.
        run_length = slide.layout_type == run_layout ? run_length + 1 : 1;
        run_layout = slide.layout_type;
        check_slide(out, page, slide, *contract, colours, run_length == 4, image_uses);
    }

    // Remembers the order in which images first appear. QHash has no fixed iteration order, so
    // looping over it directly could change the order of the report between runs.
    QStringList digests;
    QHash<QString, std::pair<int, qint64>> uses;  // digest → (slots, last page)
    for (const auto& [digest, page] : image_uses) {
        if (!uses.contains(digest)) digests << digest;
        auto& entry = uses[digest];
        entry.first += 1;
        entry.second = std::max(entry.second, page);
    }
    for (const QString& digest : digests) {
        const auto [count, page] = uses.value(digest);
        if (count >= 3) {
            out.add("suggestion", page, "repeated_image", QStringLiteral("同一图片在 %1 页中重复使用。").arg(count),
                    "适当更换图片以增加整套演示的视觉节奏。");
        }
    }

    QHash<QString, int> title_counts;
    for (const PptSlide& slide : project.slides) {
        // Titles are compared exactly apart from outer whitespace. Each page that carries a
        // repeated title is flagged below, including the first.
        if (!blank(slide.title)) ++title_counts[trimmed(slide.title)];
    }
    for (qsizetype i = 0; i < project.slides.size(); ++i) {
        const PptSlide& slide = project.slides.at(i);
        const qint64 page = i + 1;
        const QString title = trimmed(slide.title);
        if (!title.isEmpty() && title_counts.value(title) > 1) {
            out.add("warning", page, "duplicate_title", QStringLiteral("存在重复页面标题。"),
                    "明确每页独立结论或合并重复页面。");
        }
        if (i > 0) {
            const QString previous = plain_text(project.slides.at(i - 1));
            const QString current = plain_text(slide);
            // Pages without letters or digits are left out, because two empty texts score 1.0 and
            // would be reported as near copies.
            if (!previous.isEmpty() && !current.isEmpty() && text_similarity(previous, current) >= 0.86) {
                out.add("warning", page, "similar_neighbor", QStringLiteral("与上一页内容高度相似。"),
                        "合并重复信息或强化两页分工。");
            }
        }
        const QString heading = normalized_heading(slide.title);
        if (heading.isEmpty()) continue;
        for (qsizetype j = 0; j < i; ++j) {
            const PptSlide& earlier = project.slides.at(j);
            const QString earlier_heading = normalized_heading(earlier.title);
            // Identical titles are excluded since they were reported above as duplicates. "市场趋势分析"
            // and "市场趋势解析" share four characters and then one more, giving 2 × 5 / 12 = 0.83,
            // which is flagged. The search stops at the earliest similar page, so a page gets at
            // most one such warning.
            if (!earlier_heading.isEmpty() && trimmed(earlier.title) != title &&
                text_similarity(earlier_heading, heading) >= 0.78) {
                out.add("warning", page, "similar_title", QStringLiteral("与第 %1 页标题过于接近。").arg(j + 1),
                        "让两页分别表达不同结论。");
                break;
            }
        }
    }

    // These layouts carry little text by nature. Counting them would pull the median down and make
    // ordinary pages look crowded.
    static const QStringList no_density = {QStringLiteral("cover"), QStringLiteral("agenda"), QStringLiteral("closing"),
                                           QStringLiteral("section")};
    QList<std::pair<qint64, qsizetype>> densities;
    for (qsizetype i = 0; i < project.slides.size(); ++i) {
        const PptSlide& slide = project.slides.at(i);
        if (!contract_of(slide.layout_type) || no_density.contains(slide.layout_type)) continue;
        qsizetype density = length(trimmed(slide.subtitle)) + length(trimmed(slide.body));
        for (const QString& bullet : slide.bullets) density += length(trimmed(bullet));
        if (density > 0) densities << std::pair{i + 1, density};
    }
    // With fewer than three pages a median says nothing about what is usual for the deck.
    if (densities.size() >= 3) {
        QList<qsizetype> sorted;
        for (const auto& entry : densities) sorted << entry.second;
        std::sort(sorted.begin(), sorted.end());
        // For an even number of pages this is the upper of the two middle values, not their
        // average.
        const double median = static_cast<double>(sorted.at(sorted.size() / 2));
        for (const auto& [page, density] : densities) {
            // With 30, 100 and 300 characters the median is 100: 300 exceeds 240 and is too dense,
            // and 3 × 30 = 90 stays below 100, so that page is too sparse.
            if (density > 2.4 * median) {
                out.add("warning", page, "uneven_density", QStringLiteral("本页信息密度明显高于全篇中位水平。"),
                        "拆页或将补充说明移入演讲备注。");
            } else if (3.0 * density < median) {
                out.add("suggestion", page, "sparse_density", QStringLiteral("本页信息密度明显低于全篇中位水平。"),
                        "保持留白，或改用更轻量版式。");
            }
        }
    }

    // A closing or summary slide anywhere in the deck is enough; it need not be the last one. When
    // there is none, the suggestion is placed on the last page.
    const bool closes = std::any_of(project.slides.begin(), project.slides.end(), [](const PptSlide& slide) {
        return slide.layout_type == QStringLiteral("closing") || slide.layout_type == QStringLiteral("summary");
    });
    if (!closes) {
        out.add("suggestion", project.slides.size(), "missing_close", QStringLiteral("全篇缺少总结或行动收束页。"),
                "增加总结或下一步页面。");
    }
    if (project.limitations.isEmpty()) {
        out.add("warning", 0, "missing_limitations", QStringLiteral("项目未记录内容边界或限制说明。"),
                "补充数据时效、资料范围或生成限制。");
    }

    // Sorts by severity, then page, then code, which puts findings for the whole deck, with page
    // 0, ahead of the pages in each group. The sort is stable, so several long bullets on one page
    // stay in bullet order.
    std::stable_sort(out.issues.begin(), out.issues.end(), [](const QualityIssue& a, const QualityIssue& b) {
        const int ra = severity_rank(a.severity);
        const int rb = severity_rank(b.severity);
        if (ra != rb) return ra < rb;
        if (a.page != b.page) return a.page < b.page;
        return a.code < b.code;
    });
    return finish(out.issues);
}

}  // namespace qimu
