/*
 * Turns an analysis report into an ordered list of slide specs; nothing is drawn here. The plan
 * function reads loosely typed fields through a report view, builds cases, colours, matrix items,
 * scores and sources, lays long ones onto pages by counting wrapped rows, and then groups the
 * pages into slides. Text blocks go through deduplication in a fixed order: the keys emitted by
 * the overview are passed to the actions, and theirs to the closing blocks, so moving a section
 * changes which copy of a repeated text survives. A trend report with exactly one dimension
 * section takes a denser layout that merges several of these slides.
 */
#include "ai/analysis/analysis_pptx_plan.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QRegularExpression>

#include "core/text.h"

namespace qimu {
namespace {

// Added to the title of a later page of a split item or section. It carries no number, so the
// second and the third page read alike.
const QString CONTINUED = QStringLiteral("（续）");
const QString BULLET = QStringLiteral("• ");
const QString MOCK_CASE_LABEL = QStringLiteral("示例案例（Mock 演示）");
const QString USER_CASE_LABEL = QStringLiteral("用户参考图案例");
// Stands in for a palette entry whose colour is not a six-digit hex string, so that a colour card
// is planned with a well-formed value even then.
const QString FALLBACK_COLOR = QStringLiteral("#B8A89A");

QString text_of(const Json& value, const QStringList& names) { return _scalar_text(_field(value, names)); }
QString text_of(const AnalysisReportView& report, const QStringList& names) {
    return _scalar_text(_field(report, names));
}

// Returns a pointer into the map, valid only while that map lives unchanged; callers keep the Json
// in a named variable for this reason. Null means the key is absent or the value is no object, so
// elements of any type can be passed in unchecked. A key that holds JSON null still gives a
// non-null pointer.
const Json* entry(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Truthiness as a loosely typed report map means it.
bool truthy(const Json& value) {
    // Booleans and numbers are judged by their value before the emptiness test, so false and 0 do
    // not depend on what _is_empty makes of them.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    return !_is_empty(value);
}

// Scalar elements as their text, anything else as its flattened lines.
QStringList item_texts(const Json& value) {
    QStringList out;
    for (const Json& element : _sequence(value)) {
        const QString text = _scalar_text(element);
        // Empty text is taken as the sign of a list or an object. An empty scalar takes the same
        // path and adds whatever _flatten_value returns for it.
        if (!text.isEmpty()) {
            out << text;
        } else {
            out += _flatten_value(element);
        }
    }
    return out;
}

// A list field as its non-empty elements joined by "、", a scalar as its text.
QString joined_text(const Json& value) {
    if (!value.is_array()) return _scalar_text(value);
    QStringList parts;
    for (const Json& element : value) {
        const QString text = _scalar_text(element);
        // Elements without text are dropped before joining, so ["a", "", "b"] becomes "a、b" with
        // no doubled separator.
        if (!text.isEmpty()) parts << text;
    }
    return parts.join(QStringLiteral("、"));
}

// How a page of an item wraps its statements and how many rows it holds.
struct PageMeasure {
    // Width and box both go into the wrapping, so a row count holds only for the measure it was
    // taken with. A statement that moves to a page of another measure must be counted again.
    int width = 0;
    AnalysisPptxTextBox box;
    // The capacity of one page, shared by all statements on it. It must be positive for the
    // measure of later pages: a page with no rows would take nothing, and statement_pages would go
    // on adding pages without end.
    int rows = 0;
};

// Rows per page of the items whose page is a box of their own.
// The rows of case lines an image case card holds below its source label, as its body is set.
constexpr int image_case_rows(int rows_of_cases) {
    // The height left between the top and bottom insets is divided by the row height, the cast
    // drops the partial row, and one more row is held back. A body 7.8 rows high thus gives 7 - 1
    // = 6 rows.
    return static_cast<int>((image_case_card_height(rows_of_cases) - CASE_BODY_TOP_INCHES - CASE_BODY_BOTTOM_INCHES) /
                            CASE_BODY_ROW_INCHES) -
           1;
}
constexpr int IMAGE_CASE_ROWS = image_case_rows(2);  // the card of a page with two rows of cases
// Unlike the image cards, whose rows follow from the card height, this count is a plain constant.
// A change to the text card's geometry does not reach it by itself.
constexpr int TEXT_CASE_ROWS = 13;
constexpr int TALL_IMAGE_CASE_ROWS = image_case_rows(1);  // the card of a page with one row

// The two image measures share wrap width and box and differ only in rows. A text therefore wraps
// alike on both, and the choice between them decides only how many of its rows stay with the
// picture.
const PageMeasure IMAGE_CASE_PAGE{56, IMAGE_CASE_BODY_BOX, IMAGE_CASE_ROWS};
const PageMeasure TALL_IMAGE_CASE_PAGE{56, IMAGE_CASE_BODY_BOX, TALL_IMAGE_CASE_ROWS};
const PageMeasure TEXT_CASE_PAGE{112, TEXT_CASE_BODY_BOX, TEXT_CASE_ROWS};
// Measures the later pages of every split case, with or without a picture, because continued cards
// share one layout.
const PageMeasure CONTINUED_CASE_PAGE{CONTINUED_CASE_COLUMNS, CONTINUED_CASE_BODY_BOX, CONTINUED_CASE_ROWS};
const PageMeasure COLOR_PAGE{48, COLOR_DETAILS_BOX, 4};
const PageMeasure MATRIX_PAGE{102, MATRIX_BODY_BOX, 8};

// Counts rows with the same wrapping function and box that the page measure names, rather than
// estimating from the text length, since the page limits are given in wrapped rows.
int row_count(const QString& text, const PageMeasure& measure) {
    return static_cast<int>(_wrap_display_text(text, measure.width, measure.box).size());
}

bool is_sentence_end(QChar c) {
    // The ASCII full stop is absent, so "1.5" or a file name is not parted at its dot. A text
    // punctuated with full stops alone counts as one long sentence. A line break does end a
    // sentence.
    static const QString ends = QStringLiteral("。！？；!?;\n");
    return ends.contains(c);
}

bool is_trailing_close(QChar c) {
    static const QString closes = QStringLiteral("”’」』）)】》");
    return closes.contains(c);
}

// The length of the longest run of whole sentences the statement opens with that fits `rows`
// rows; 0 when not even its first sentence does.
qsizetype sentences_fitting(const QString& statement, const PageMeasure& measure, int rows) {
    // Tries each sentence end in turn and keeps the last prefix that fits. For "甲。”乙。" the first
    // end is at 1, the closing quote moves it to 3, and the second end reaches the end of the
    // text, so the result is 3 if that prefix fits.
    qsizetype best = 0;
    for (qsizetype i = 0; i < statement.size(); ++i) {
        if (!is_sentence_end(statement[i])) continue;
        qsizetype end = i + 1;
        // A quote or bracket closed right after the sentence's end belongs to it.
        while (end < statement.size() && is_trailing_close(statement[end])) ++end;
        // The end of the whole statement is not offered as a cut: it would leave an empty
        // remainder. A result above 0 thus leaves at least one character for the next page.
        if (end >= statement.size()) break;
        // Later ends only make the prefix longer, so the search stops at the first one that needs
        // too many rows.
        if (row_count(statement.left(end), measure) > rows) break;
        best = end;
        // The loop's increment resumes right behind the closing marks, so they are not looked at a
        // second time.
        i = end - 1;
    }
    return best;
}

// Statements laid onto pages, the first page measured by `first` and every later one by `rest`.
// A page ends only where a statement ends: read alone, the end of a cut statement can say the
// opposite of the whole. A statement longer than half a page is parted where one of its sentences
// ends, its first sentences filling the page it starts on; only a sentence longer than a page is
// cut at the end of a row. Always at least one page, possibly empty.
std::vector<QStringList> statement_pages(const QStringList& statements, const PageMeasure& first,
                                         const PageMeasure& rest) {
    // Starts with one empty page, so an item without statements still yields one card that can
    // show its title, picture or colour.
    std::vector<QStringList> pages(1);
    const PageMeasure* measure = &first;
    // Rows already taken on the last page, counted with the measure of that page. It goes back to
    // 0 whenever a page is added.
    int used = 0;
    QStringList queue = statements;
    while (!queue.isEmpty()) {
        // Counted anew on each turn, because the front statement may have been shortened by a cut
        // and the measure may have changed from first to rest.
        const int count = row_count(queue.front(), *measure);
        if (used + count <= measure->rows) {
            // A statement that wraps to no rows is taken off the queue without being stored, so it
            // leaves no empty paragraph behind.
            if (count > 0) pages.back() << queue.front();
            used += count;
            queue.removeFirst();
            continue;
        }
        // A long statement is parted rather than moved whole: moved, it would leave half a card
        // empty.
        const bool longer_than_page = row_count(queue.front(), rest) > rest.rows;
        const int left = measure->rows - used;
        // With 8 rows per page and 5 used, 3 are left. A statement of 4 rows is not above 8 / 2
        // and moves whole to the next page, while one of 5 rows is parted and puts the sentences
        // that fit 3 rows here. On an empty page parting is tried at any length, since moving
        // would gain nothing.
        if (left > 0 && (used == 0 || count > measure->rows / 2 || longer_than_page)) {
            const qsizetype cut = sentences_fitting(queue.front(), *measure, left);
            if (cut > 0) {
                // Both halves are stripped, so that blanks or a line break at the cut neither end
                // this page nor open the next.
                pages.back() << python_strip(queue.front().left(cut));
                queue.front() = python_strip(queue.front().mid(cut));
            } else if (used == 0 || (longer_than_page && sentences_fitting(queue.front(), rest, rest.rows) == 0)) {
                // Its first sentence is longer than a whole page: cut where a row ends.
                const QStringList joinable = _wrap_joinable_rows({queue.front()}, measure->width, measure->box);
                pages.back() << _join_rows(joinable.mid(0, left));
                queue.front() = _join_rows(joinable.mid(left));
            }
        }
        // Reached whenever the front statement did not fit whole, cut or not. Any remainder stays
        // at the head of the queue, which keeps the statements in order. On an empty page with
        // rows something is always cut off, so the loop makes progress.
        pages.emplace_back();
        measure = &rest;
        used = 0;
    }
    return pages;
}

template <typename T>
std::vector<std::vector<T>> chunks_of(const std::vector<T>& items, std::size_t size) {
    // Twelve items by 5 give groups of 5, 5 and 2. No items give no groups, so callers add no
    // slide for an empty section. The size must be above 0, or the start would not advance.
    std::vector<std::vector<T>> out;
    for (std::size_t start = 0; start < items.size(); start += size) {
        out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(start),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + size)));
    }
    return out;
}

QString continued_title(const QString& title, std::size_t index) { return index == 0 ? title : title + CONTINUED; }

// Takes its slides by value and moves them out. A caller that still needs their number has to read
// it before handing the vector over.
void append(std::vector<AnalysisPptxSlideSpec>& plan, std::vector<AnalysisPptxSlideSpec> slides) {
    for (auto& slide : slides) plan.push_back(std::move(slide));
}

void append_blocks(std::vector<AnalysisPptxTextBlock>& blocks, std::vector<AnalysisPptxTextBlock> more) {
    for (auto& block : more) blocks.push_back(std::move(block));
}

// Canonical path of an existing file; empty when there is none. Exact comparison: two names that
// differ only in case are two files on this system.
QString existing_image(const QString& path) {
    // Serves both as a test that a picture exists and as the key for telling pictures apart. Links
    // and different spellings of one path resolve to the same canonical path, so one file counts
    // once. Directories are refused.
    if (path.isEmpty()) return {};
    const QFileInfo info(path);
    if (!info.isFile()) return {};
    const QString canonical = info.canonicalFilePath();
    // The canonical path is empty if the file has gone since the check above; the absolute path
    // then still gives a usable key.
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QString case_source_label(const Json& element) {
    // An explicit type wins over the is_mock flag. Types other than the two known ones are shown
    // as written, and the flag is looked at only when no type is given.
    const QString type = text_of(element, {"source_type", "case_type"});
    if (type == QLatin1String("user_reference")) return USER_CASE_LABEL;
    if (type == QLatin1String("mock_example")) return MOCK_CASE_LABEL;
    if (!type.isEmpty()) return type;
    const Json* mock = entry(element, "is_mock");
    return mock && truthy(*mock) ? MOCK_CASE_LABEL : QStringLiteral("参考案例");
}

// A case's statements in the order the report view shows them: what was observed, what can be
// borrowed, where it stops; then whatever else the case holds.
QStringList case_lines(const Json& element) {
    // The order of this table is the order of the lines on the card, not the order of the keys in
    // the report.
    static const std::vector<std::pair<const char*, QString>> groups = {
        {"observed_signals", QStringLiteral("观察信号")},
        {"learnings", QStringLiteral("可借鉴点")},
        {"limitations", QStringLiteral("局限")},
    };
    if (!element.is_object()) return _flatten_value(element);
    QStringList lines;
    // A working copy from which the groups already shown are erased, so that flattening the
    // remainder does not print them twice. The pointers below refer to the untouched element and
    // survive the erasing.
    Json rest = element;
    for (const auto& [key, label] : groups) {
        const Json* value = entry(element, key);
        if (!value) continue;
        // A group given as an object is flattened without the group's label; a list or scalar gets
        // the label.
        lines += value->is_object() ? _flatten_value(*value) : _flatten_value(*value, label);
        rest.erase(key);
    }
    // None of the three groups gave a line, so the element is flattened whole, title included, and
    // not the reduced copy.
    if (lines.isEmpty()) return _flatten_value(element);
    // Without lines of its own, the rest would stand for itself by its title.
    rest.erase("title");
    rest.erase("name");
    return lines + _flatten_value(rest);
}

// ---- cover ---------------------------------------------------------------------------------------

QString scope_text(const AnalysisReportView& report) {
    // Gives the values of a scope object without their keys, for the subtitle: {"a": "x", "b":
    // "y"} reads "x、y". The cover's metadata lists the same values again, each with its key.
    const Json scope = _field(report, {"scope"});
    if (scope.is_object()) {
        QStringList parts;
        for (const auto& [key, value] : scope.items()) {
            const QString text = _scalar_text(value);
            if (!text.isEmpty()) parts << text;
        }
        return parts.join(QStringLiteral("、"));
    }
    return _scalar_text(scope);
}

AnalysisPptxSlideSpec cover_slide(const AnalysisReportView& report) {
    AnalysisPptxSlideSpec cover;
    cover.kind = QStringLiteral("cover");
    cover.title = text_of(report, {"report_title", "title"});
    if (cover.title.isEmpty()) {
        const QString module = text_of(report, {"module_title"});
        // Without a title the cover is named after the module, or after a general label when that
        // is missing too, so the title is not empty in any case.
        cover.title = (module.isEmpty() ? QStringLiteral("AI 分析") : module) + QStringLiteral("深度报告");
    }
    const QString analysis_type = text_of(report, {"analysis_type", "report_type"});
    QStringList subtitle;
    // Empty parts are left out before joining, so a report with only a type or only a scope has no
    // dangling separator.
    for (const QString& part : {analysis_type, scope_text(report)}) {
        if (!part.isEmpty()) subtitle << part;
    }
    cover.subtitle = subtitle.join(QStringLiteral(" · "));

    // Drops a row whose value is empty, so each field below can be offered without a test of its
    // own.
    auto pair = [&](const QString& label, const QString& value) {
        if (!value.isEmpty()) cover.metadata.emplace_back(label, value);
    };
    pair(QStringLiteral("分析类型"), analysis_type);
    if (const Json scope = _field(report, {"scope"}); scope.is_object()) {
        // The scope's own keys serve as labels as they stand, without translation.
        for (const auto& [key, value] : scope.items()) pair(from_std(key), _scalar_text(value));
    }
    pair(QStringLiteral("Provider"), text_of(report, {"provider_display_name", "provider_id"}));
    pair(QStringLiteral("实际模型"), text_of(report, {"model_id"}));
    pair(QStringLiteral("生成时间"), text_of(report, {"generated_at", "created_at"}));
    // Kept in a named variable because the three entry pointers below point into it.
    const Json metadata = _field(report, {"metadata"});
    const Json* image_count = entry(metadata, "image_count");
    // An image_count in the metadata decides alone: if it has no text the row is dropped, and the
    // report's own fields are consulted only when the key is absent. The run status below follows
    // the same rule.
    pair(QStringLiteral("输入图片"),
         image_count ? _scalar_text(*image_count) : text_of(report, {"input_image_count", "image_count"}));
    const Json* status = entry(metadata, "mock_status");
    pair(QStringLiteral("运行状态"),
         status ? _scalar_text(*status) : text_of(report, {"mock_status", "provider_status"}));
    const Json* search = entry(metadata, "google_search");
    // This row appears on every cover, since both outcomes have text. A missing flag reads as not
    // enabled.
    pair(QStringLiteral("联网检索"), search && truthy(*search) ? QStringLiteral("已启用") : QStringLiteral("未启用"));
    return cover;
}

// ---- special blocks ------------------------------------------------------------------------------

std::optional<AnalysisPptxTextBlock> special_block(const QString& title, const QString& role, QStringList lines) {
    // A block without lines is withheld altogether, so no heading stands over nothing. The
    // builders below can therefore collect their lines and leave this test to the end.
    if (lines.isEmpty()) return std::nullopt;
    return AnalysisPptxTextBlock{title, std::move(lines), role};
}

std::optional<AnalysisPptxTextBlock> brand_context_block(const AnalysisReportView& report) {
    const Json context = _field(report, {"brand_context"});
    if (!context.is_object()) return std::nullopt;
    // Puts two related fields on one line. If either is missing, the other stands alone without
    // the separator.
    auto joined_parts = [&](const char* a, const char* b) {
        QStringList parts;
        for (const char* key : {a, b}) {
            if (const Json* v = entry(context, key)) {
                const QString text = joined_text(*v);
                if (!text.isEmpty()) parts << text;
            }
        }
        return parts.join(QStringLiteral("｜"));
    };
    auto field = [&](const char* key) {
        const Json* v = entry(context, key);
        return v ? joined_text(*v) : QString();
    };
    // Fixes both the labels and the order of the lines. Fields not listed here do not appear in
    // the block, and listed ones without text are passed over below.
    const std::vector<std::pair<QString, QString>> rows = {
        {QStringLiteral("品牌与定位"), joined_parts("brand_name", "positioning")},
        {QStringLiteral("目标人群"), joined_parts("target_age", "price_band")},
        {QStringLiteral("核心材料"), field("core_materials")},
        {QStringLiteral("品牌主张"), field("brand_claim")},
        {QStringLiteral("关键竞品"), field("key_competitors")},
        {QStringLiteral("开发重点"), field("development_focus")},
        {QStringLiteral("命名基调"), field("naming_style")},
        {QStringLiteral("工艺风险"), field("craftsmanship_risks")},
    };
    QStringList lines;
    for (const auto& [label, value] : rows) {
        if (!value.isEmpty()) lines << BULLET + label + QStringLiteral("：") + value;
    }
    return special_block(QStringLiteral("澄岚统一品牌上下文"), QStringLiteral("scope"), lines);
}

std::optional<AnalysisPptxTextBlock> brand_alignment_block(const AnalysisReportView& report) {
    const Json alignment = _field(report, {"brand_alignment"});
    static const std::vector<std::pair<const char*, QString>> groups = {
        {"strengths", QStringLiteral("它强在")},
        {"difference_opportunities", QStringLiteral("差异机会")},
        {"borrowable", QStringLiteral("可借鉴")},
        {"avoid_copying", QStringLiteral("不建议照搬")},
        {"executable_actions", QStringLiteral("可执行开发建议")},
    };
    QStringList lines;
    for (const auto& [key, label] : groups) {
        // Also null when the alignment is not an object at all; every group is then skipped and no
        // block results.
        const Json* items = entry(alignment, key);
        if (!items) continue;
        for (const Json& item : _sequence(*items)) {
            const QString text = _scalar_text(item);
            // Each item repeats its group's label, so a line still makes sense when the block is
            // divided between slides.
            if (!text.isEmpty()) lines << BULLET + label + QStringLiteral("：") + text;
        }
    }
    return special_block(QStringLiteral("澄岚适配与差异化"), QStringLiteral("recommendation"), lines);
}

std::optional<AnalysisPptxTextBlock> priority_actions_block(const AnalysisReportView& report) {
    QStringList lines;
    for (const Json& element : _sequence(_field(report, {"priority_actions"}))) {
        const QString action = text_of(element, {"action"});
        // The action is the one required part. Priority and direction get default words instead,
        // so an otherwise complete entry is not lost for lack of them.
        if (action.isEmpty()) continue;
        QString priority = text_of(element, {"priority"});
        QString direction = text_of(element, {"direction"});
        if (priority.isEmpty()) priority = QStringLiteral("中");
        if (direction.isEmpty()) direction = QStringLiteral("行动");
        // The three texts are filled in by a single arg call, which replaces all markers in one
        // pass. A "%2" inside the report's own text is therefore left alone, where chained calls
        // could replace it.
        lines << QStringLiteral("• 【%1】%2：%3").arg(priority, direction, action);
    }
    return special_block(QStringLiteral("第二阶段企划优先级"), QStringLiteral("recommendation"), lines);
}

std::optional<AnalysisPptxTextBlock> candidate_names_block(const AnalysisReportView& report) {
    QStringList lines;
    for (const Json& element : _sequence(_field(report, {"candidate_names"}))) {
        const QString name = text_of(element, {"name"});
        const QString meaning = text_of(element, {"meaning"});
        // A name without a meaning, or a meaning without a name, is left out.
        if (!name.isEmpty() && !meaning.isEmpty()) lines << BULLET + name + QStringLiteral("：") + meaning;
    }
    return special_block(QStringLiteral("两字候选命名"), QStringLiteral("recommendation"), lines);
}

std::optional<AnalysisPptxTextBlock> method_chain_block(const AnalysisReportView& report) {
    QStringList lines;
    for (const Json& step : _sequence(_field(report, {"method_chain"}))) {
        const QString label = text_of(step, {"label"});
        const Json* content = entry(step, "content");
        if (!content) continue;
        // One line per content element, each led by the step's label, so a step with three
        // contents gives three lines.
        for (const Json& element : _sequence(*content)) {
            const QString text = _scalar_text(element);
            if (!text.isEmpty()) lines << BULLET + label + QStringLiteral("｜") + text;
        }
    }
    return special_block(QStringLiteral("生活场景 → 痛点 → 产品解决 → 核心卖点 → 支撑卖点"),
                         QStringLiteral("recommendation"), lines);
}

std::optional<AnalysisPptxTextBlock> claim_warnings_block(const AnalysisReportView& report) {
    QStringList lines;
    for (const Json& element : _sequence(_field(report, {"claim_warnings"}))) {
        const QString text = _scalar_text(element);
        if (!text.isEmpty()) lines << BULLET + text;
    }
    return special_block(QStringLiteral("功能性声明验证"), QStringLiteral("risk"), lines);
}

// ---- cases ---------------------------------------------------------------------------------------

bool case_has_image(const AnalysisPptxCase& item) { return !existing_image(item.image_path).isEmpty(); }

double compact_height(const std::vector<AnalysisPptxTextBlock>& blocks) {
    double height = 0;
    for (const auto& block : blocks) height += _block_height(block, true);
    // Gaps lie between blocks, so three blocks add 2 × 0.04 and a single one adds none.
    if (blocks.size() > 1) height += 0.04 * static_cast<double>(blocks.size() - 1);
    return height;
}

// The case slides: consecutive cases of one sort share a slide, at most four with images or two
// without. A case with an image too long for the card of a four-case slide keeps its statements
// together on the card of a slide with one row of cases (two cases at most) where they fit there.
// The continued cards of the image cases on a slide follow that slide together.
std::vector<AnalysisPptxSlideSpec> case_pages(const std::vector<AnalysisPptxCase>& items) {
    std::vector<AnalysisPptxSlideSpec> pages;
    // Whether each page belongs to the image cases: their continued cards have no picture and are
    // drawn as text cards, yet stay in their section and under its title.
    std::vector<bool> image_sections;
    // Set when a page is opened: 4 for pictures, 2 for text cards. It is lowered to 2 as soon as a
    // case needing the tall card joins.
    std::size_t capacity = 0;  // of the last page
    const auto kind_of = [](const AnalysisPptxCase& item) {
        return case_has_image(item) ? QStringLiteral("cases") : QStringLiteral("text_cases");
    };
    const auto starts_page = [&](const AnalysisPptxCase& item, bool tall, bool image_section) {
        const std::size_t held = pages.empty() ? 0 : pages.back().cases.size();
        // A page is left when the sort or the section changes or when it is full. A tall case may
        // still join a page that holds one picture case, as two fit in a single row, but not one
        // that holds two or more.
        return pages.empty() || pages.back().kind != kind_of(item) || image_sections.back() != image_section ||
               held >= capacity || (tall && held >= 2);
    };
    const auto place = [&](const AnalysisPptxCase& item, bool tall, bool image_section) {
        if (starts_page(item, tall, image_section)) {
            AnalysisPptxSlideSpec page;
            page.kind = kind_of(item);
            page.title = image_section ? QStringLiteral("参考图片与案例") : QStringLiteral("参考案例与分析边界");
            // A section runs on only from a page of its own: the pictures' first page follows a
            // text case without pictures (or whose pictures were moved away) as a first page.
            if (std::find(image_sections.begin(), image_sections.end(), image_section) != image_sections.end()) {
                page.title += CONTINUED;
            }
            pages.push_back(std::move(page));
            image_sections.push_back(image_section);
            capacity = case_has_image(item) ? 4 : 2;
        }
        // Applies to a page just opened and to one joined alike. After an ordinary case A and a
        // tall case B, the page is full and a third case opens another.
        if (tall) capacity = 2;
        pages.back().cases.push_back(item);
    };
    // Held back so that a continued text card does not break up a row of picture cases. With A
    // ordinary, B tall with a second page and C ordinary, the slides come out as A and B, then B's
    // continued card, then C.
    std::vector<AnalysisPptxCase> pending;  // continued cards of the image cases on the last slide
    const auto flush = [&] {
        for (const AnalysisPptxCase& item : pending) place(item, false, true);
        pending.clear();
    };
    for (const AnalysisPptxCase& item : items) {
        std::vector<AnalysisPptxCase> parts = _paginate_case(item);
        const bool tall = parts.size() > 1 && case_has_image(item);
        // Paged first for the small card; if that overflows, paged again with the larger row
        // count. The result may still have more than one page, and the case is treated as tall
        // either way.
        if (tall) parts = _paginate_case(item, true);
        const bool image = case_has_image(parts.front());
        // Must run before the front part is placed: once another slide has been added, the held
        // cards would no longer follow the slide that shows their pictures. Placing them changes
        // the last page, so place tests for a new page again by itself.
        if (!image || starts_page(parts.front(), tall, true)) flush();
        place(parts.front(), tall, image);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (image) {
                pending.push_back(parts[i]);
            } else {
                // Parts of a case without a picture are placed at once, since they are of the same
                // sort as the card before them.
                place(parts[i], false, false);
            }
        }
    }
    // The last picture slide has no successor to trigger the release, so its continued cards are
    // placed here.
    flush();
    return pages;
}

}  // namespace

// ---- report flags --------------------------------------------------------------------------------

bool _report_is_mock(const AnalysisReportView& report) {
    const Json* flag = entry(report.fields, "is_mock");
    // A missing or null flag counts as mock, so results are presented as real only where the
    // report says so outright.
    return !flag || flag->is_null() || truthy(*flag);
}

bool _report_is_gateway(const AnalysisReportView& report) {
    return !_report_is_mock(report) && text_of(report, {"provider_id"}) == QLatin1String("commercial-cloud");
}

QStringList _disclaimer_fields(const AnalysisReportView& report) {
    // A real report keeps the demo disclaimer as its field default; showing it would tell the
    // reader that real results are a local demonstration.
    if (_report_is_mock(report)) return {"provider_disclaimer", "mock_disclaimer", "disclaimer"};
    return {"provider_disclaimer", "disclaimer"};
}

// ---- item plans ----------------------------------------------------------------------------------

std::vector<AnalysisPptxCase> _case_specs(const AnalysisReportView& report, QSet<QString>* used_images) {
    QSet<QString> local_used;
    // A caller can pass in a set to share used pictures between calls; without one, pictures are
    // told apart within this call alone.
    QSet<QString>& used = used_images ? *used_images : local_used;
    std::vector<AnalysisPptxCase> out;
    int index = 0;
    for (const Json& element : _sequence(_field(report, {"case_studies", "cases"}))) {
        // Counts every element, so a default title gives the element's position in the report.
        ++index;
        AnalysisPptxCase item;
        item.title = text_of(element, {"title", "name", "file_name", "filename"});
        if (item.title.isEmpty()) item.title = QStringLiteral("参考案例 %1").arg(index);
        item.source_label = case_source_label(element);
        item.lines = case_lines(element);
        item.observed_signals = item_texts(_field(element, {"observed_signals", "observations", "signals"}));
        item.learnings = item_texts(_field(element, {"learnings", "takeaways"}));
        item.limitations = item_texts(_field(element, {"limitations", "boundaries"}));

        QStringList images;
        for (const Json& path : _sequence(_field(element, {"related_images", "image_paths", "image_path", "path"}))) {
            const QString text = _scalar_text(path);
            // The path is kept as the report wrote it; the canonical form serves only for
            // comparison. Paths without a file are dropped, and a case left with none becomes a
            // text card below.
            if (!existing_image(text).isEmpty()) images << text;
        }
        if (images.isEmpty()) {
            out.push_back(item);
            continue;
        }
        for (qsizetype i = 0; i < images.size(); ++i) {
            const QString canonical = existing_image(images[i]);
            // A picture appears once in the deck's cases, on the first case that names it. The set
            // also covers one path listed twice in the same case.
            if (used.contains(canonical)) continue;
            used.insert(canonical);
            AnalysisPptxCase with_image = item;
            with_image.image_path = images[i];
            // Further pictures of a case get cards of their own with the same statements, told
            // apart by the file name after the title.
            if (i > 0) with_image.title = item.title + QStringLiteral(" · ") + QFileInfo(images[i]).fileName();
            out.push_back(std::move(with_image));
        }
    }
    // Runs after the cases so that they claim their pictures first. What is left over gets a card
    // with a picture and a file name but no statements, labelled as a user reference.
    for (const Json& path : _sequence(_field(report, {"related_images", "image_paths"}))) {
        const QString text = _scalar_text(path);
        const QString canonical = existing_image(text);
        if (canonical.isEmpty() || used.contains(canonical)) continue;
        used.insert(canonical);
        AnalysisPptxCase item;
        item.title = QFileInfo(text).fileName();
        item.image_path = text;
        item.source_label = USER_CASE_LABEL;
        out.push_back(std::move(item));
    }
    return out;
}

QString _normalize_palette_hex(const Json& value) {
    // Asks for exactly six digits after the mark: "#a1b2c3" becomes "#A1B2C3", while the short
    // form "#abc", a colour name or a value that is no string gives the fallback colour.
    static const QRegularExpression pattern(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    const QString text = value.is_string() ? from_std(value.get_ref<const std::string&>()) : QString();
    return pattern.match(text).hasMatch() ? text.toUpper() : FALLBACK_COLOR;
}

std::vector<AnalysisPptxColor> _color_specs(const AnalysisReportView& report) {
    // Several keys share one label because reports name the same detail differently. They are not
    // alternatives: an entry with both usage and purpose gets the lines of both.
    static const std::vector<std::pair<const char*, QString>> detail_fields = {
        {"usage", QStringLiteral("用途")},
        {"purpose", QStringLiteral("用途")},
        {"pairing", QStringLiteral("搭配建议")},
        {"pairing_advice", QStringLiteral("搭配建议")},
        {"recommendation", QStringLiteral("开发建议")},
    };
    std::vector<AnalysisPptxColor> out;
    int index = 0;
    for (const Json& element : _sequence(_field(report, {"color_palette", "palette"}))) {
        ++index;
        AnalysisPptxColor color;
        color.name = text_of(element, {"name", "title", "color_name"});
        if (color.name.isEmpty()) color.name = QStringLiteral("示例色 %1").arg(index);
        color.hex_color = _normalize_palette_hex(_field(element, {"hex_color", "hex", "color"}));
        for (const auto& [key, label] : detail_fields) {
            if (const Json* v = entry(element, key)) color.details += _flatten_value(*v, label);
        }
        out.push_back(std::move(color));
    }
    return out;
}

std::vector<AnalysisPptxMatrixItem> _matrix_specs(const AnalysisReportView& report) {
    std::vector<AnalysisPptxMatrixItem> out;
    int index = 0;
    for (const Json& element : _sequence(_field(report, {"opportunity_matrix", "matrix"}))) {
        ++index;
        AnalysisPptxMatrixItem item;
        item.title = text_of(element, {"title", "name", "direction", "trend"});
        if (item.title.isEmpty()) item.title = QStringLiteral("机会方向 %1").arg(index);
        // The whole element is flattened, so the levels read separately below may also stand among
        // the lines.
        item.lines = _flatten_value(element);
        item.opportunity = text_of(element, {"opportunity", "opportunity_level", "potential"});
        item.risk = text_of(element, {"risk", "risk_level"});
        out.push_back(std::move(item));
    }
    return out;
}

// Yields a whole number from 0 to 10 for any input. Lists, objects, null and text that is not a
// number count as 0, so a malformed score lowers the item instead of removing it.
int _score_value(const Json& value) {
    double number = 0;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        // Reads text in the C locale, so "7.5" is a number and "7,5" is not.
        number = python_strip(from_std(value.get_ref<const std::string&>())).toDouble(&ok);
        if (!ok) return 0;
    } else {
        return 0;
    }
    // Infinity and NaN, which can also come from text, have no rounded value and are caught before
    // the conversion.
    if (!std::isfinite(number)) return 0;
    // Held near the scale before rounding, so that huge values cannot overflow the conversion.
    const long long rounded = round_half_even_to_int(std::clamp(number, -1.0, 11.0));
    // The outer clamp brings the spare step on either side back to the scale: 1e300 is held at 11
    // and ends as 10, and -5 is held at -1 and ends as 0. Halves go to the even neighbour, so 6.5
    // gives 6 and 7.5 gives 8.
    return static_cast<int>(std::clamp<long long>(rounded, 0, 10));
}

std::vector<AnalysisPptxScoreItem> _score_specs(const AnalysisReportView& report) {
    std::vector<AnalysisPptxScoreItem> out;
    int index = 0;
    for (const Json& element : _sequence(_field(report, {"scores"}))) {
        ++index;
        AnalysisPptxScoreItem item;
        item.name = text_of(element, {"name", "title"});
        if (item.name.isEmpty()) item.name = QStringLiteral("评分 %1").arg(index);
        const Json* score = entry(element, "score");
        item.score = score ? _score_value(*score) : 0;
        item.rationale = text_of(element, {"rationale", "basis", "evidence"});
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<AnalysisPptxSource> _source_specs(const AnalysisReportView& report) {
    // Unicode properties make the blank test cover wide blanks such as the ideographic space, so
    // link text with such a blank inside is refused. Upper-case schemes are accepted.
    static const QRegularExpression web_url(
        QStringLiteral(R"(^https?://[^\s]+$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    std::vector<AnalysisPptxSource> out;
    QSet<QString> kept;
    int index = 0;
    for (const Json& element : _sequence(_field(report, {"grounding_sources"}))) {
        // Rejected and repeated entries are counted as well. If the second of three entries is
        // dropped, the third still gets the default id "source-3".
        ++index;
        const Json* url_entry = entry(element, "url");
        const QString url = url_entry ? _scalar_text(*url_entry) : QString();
        // Only web links reach the deck: a click on a source must never open a local file or run
        // another scheme's handler.
        if (!web_url.match(url).hasMatch() || kept.contains(url)) continue;
        kept.insert(url);
        AnalysisPptxSource source;
        source.url = url;
        source.source_id = text_of(element, {"source_id"});
        if (source.source_id.isEmpty()) source.source_id = QStringLiteral("source-%1").arg(index);
        source.domain = text_of(element, {"domain"});
        source.title = text_of(element, {"title"});
        // Falls back from title to domain and then to a numbered label, so each source has visible
        // text.
        if (source.title.isEmpty()) source.title = source.domain;
        if (source.title.isEmpty()) source.title = QStringLiteral("来源 %1").arg(index);
        if (const Json* cited = entry(element, "cited_sections")) {
            for (const Json& section : _sequence(*cited)) {
                const QString text = _scalar_text(section);
                if (!text.isEmpty()) source.cited_sections << text;
            }
        }
        source.retrieved_at = text_of(element, {"retrieved_at"});
        out.push_back(std::move(source));
    }
    return out;
}

// ---- pagination ----------------------------------------------------------------------------------

std::vector<AnalysisPptxCase> _paginate_case(const AnalysisPptxCase& item, bool tall_card) {
    // Cases without a picture ignore tall_card; the flag chooses only between the two image
    // measures.
    const bool image = !item.image_path.isEmpty();
    const PageMeasure& first = !image ? TEXT_CASE_PAGE : tall_card ? TALL_IMAGE_CASE_PAGE : IMAGE_CASE_PAGE;
    // Later pages have no picture: they are drawn as continued cards.
    const auto pages = statement_pages(item.lines, first, CONTINUED_CASE_PAGE);
    std::vector<AnalysisPptxCase> out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        AnalysisPptxCase page;
        page.title = continued_title(item.title, i);
        page.lines = pages[i];
        if (i == 0) {
            page.image_path = item.image_path;
            page.source_label = item.source_label;
        } else {
            // Lets the plan recognise a case that did not fit one card, which rules out merging it
            // into the overview slide.
            page.continued = true;
        }
        // The grouped lists describe the whole case, so they are passed on only when its single
        // page holds the whole case. Pages of a split case carry their statements in lines alone.
        if (pages.size() == 1) {
            page.observed_signals = item.observed_signals;
            page.learnings = item.learnings;
            page.limitations = item.limitations;
        }
        out.push_back(std::move(page));
    }
    return out;
}

std::vector<AnalysisPptxColor> _paginate_color(const AnalysisPptxColor& item) {
    const auto pages = statement_pages(item.details, COLOR_PAGE, COLOR_PAGE);
    std::vector<AnalysisPptxColor> out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Every page repeats the colour value, so a continued card can show the same swatch.
        out.push_back({i == 0 ? item.name : item.name + CONTINUED, item.hex_color, pages[i]});
    }
    return out;
}

std::vector<AnalysisPptxMatrixItem> _paginate_matrix_item(const AnalysisPptxMatrixItem& item) {
    const auto pages = statement_pages(item.lines, MATRIX_PAGE, MATRIX_PAGE);
    std::vector<AnalysisPptxMatrixItem> out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        AnalysisPptxMatrixItem page{continued_title(item.title, i), pages[i], {}, {}};
        // The two levels belong to the direction as a whole and stay on its first page; repeated,
        // they would look like a second rating.
        if (i == 0) {
            page.opportunity = item.opportunity;
            page.risk = item.risk;
        }
        out.push_back(std::move(page));
    }
    return out;
}

// ---- the plan ------------------------------------------------------------------------------------

std::vector<AnalysisPptxSlideSpec> plan_analysis_report_slides(const AnalysisReport& report) {
    return plan_analysis_report_slides(analysis_report_view(report));
}

std::vector<AnalysisPptxSlideSpec> plan_analysis_report_slides(const Json& report) {
    return plan_analysis_report_slides(analysis_report_view(report));
}

// Builds the deck in its final order: cover, overview, scores, deep analysis, cases, colours and
// matrix, actions, closing and sources. The overloads for other report types convert to a view and
// end here. Sections without content are meant to drop out, which the fallback at the end relies
// on.
std::vector<AnalysisPptxSlideSpec> plan_analysis_report_slides(const AnalysisReportView& report) {
    std::vector<AnalysisPptxSlideSpec> plan;
    plan.push_back(cover_slide(report));

    const bool trend = text_of(report, {"module_key"}) == QLatin1String("trend");
    const Json* dimensions = entry(report.fields, "dimension_sections");
    // Selects the dense layout. It affects the packing of text slides, moves risk chapters to the
    // closing, and allows the cases to join the overview and the colours to join the matrix.
    const bool single = trend && dimensions && dimensions->is_array() && dimensions->size() == 1;

    // Content of fields that have a place of their own elsewhere in the deck. Chapters are checked
    // against it, so they do not repeat a finding or a risk shown under its own heading. A field
    // given its own section should be added here as well.
    const QSet<QString> reserved = _content_keys_from_fields(
        report,
        {"input_summary",    "analysis_inputs",        "input_materials",    "evidence_items",  "executive_summary",
         "key_findings",     "design_recommendations", "concept_directions", "risks",           "validation_plan",
         "limitations",      "brand_context",          "brand_alignment",    "scores",          "priority_actions",
         "candidate_names",  "method_chain",           "claim_warnings",     "mock_disclaimer", "provider_disclaimer",
         "grounding_sources"});

    // Overview.
    std::vector<AnalysisPptxTextBlock> overview;
    append_blocks(overview, _blocks_from_field(report, {"input_summary", "analysis_inputs", "input_materials"},
                                               QStringLiteral("分析范围与输入资料"), QStringLiteral("scope")));
    append_blocks(overview, _blocks_from_field(report, {"evidence_items"}, QStringLiteral("分析依据"),
                                               QStringLiteral("evidence")));
    append_blocks(overview, _blocks_from_field(report, {"executive_summary"}, QStringLiteral("核心结论摘要"),
                                               QStringLiteral("summary")));
    append_blocks(overview,
                  _blocks_from_field(report, {"key_findings"}, QStringLiteral("关键发现"), QStringLiteral("summary")));
    // The emitted keys are kept for the action blocks, which come much later and must not repeat
    // the overview.
    auto [overview_blocks, emitted] = _deduplicate_blocks(overview);
    // An index and not a reference, because later additions to the plan can move its slides in
    // memory. The case step comes back to this slide to change it in place.
    const std::size_t overview_index = plan.size();
    std::vector<AnalysisPptxSlideSpec> overview_slides =
        _pack_text_slides(QStringLiteral("报告说明与核心结论"), overview_blocks, single);
    const std::size_t overview_count = overview_slides.size();
    append(plan, std::move(overview_slides));

    // Scores.
    const auto scores = _score_specs(report);
    // The note under the scores names who judged them: the local demonstration for a mock report,
    // the gateway for its provider id, and otherwise the default provider.
    const QString score_subtitle =
        _report_is_mock(report) ? QStringLiteral("0–10 分为本地演示结构判断，不代表真实销量或市场排名")
        : _report_is_gateway(report)
            ? QStringLiteral("0–10 分由栖木商业 AI Gateway 根据当前证据判断，不代表真实销量或市场排名")
            : QStringLiteral("0–10 分由 Gemini 根据当前证据判断，不代表真实销量或市场排名");
    const auto score_groups = chunks_of(scores, 5);
    for (std::size_t i = 0; i < score_groups.size(); ++i) {
        AnalysisPptxSlideSpec slide;
        slide.kind = QStringLiteral("scores");
        slide.title = continued_title(QStringLiteral("爆款潜力评分"), i);
        slide.subtitle = score_subtitle;
        slide.score_items = score_groups[i];
        plan.push_back(std::move(slide));
    }

    // Deep analysis.
    std::vector<AnalysisPptxTextBlock> sections;
    // Risk chapters of the dense layout, held until the closing so that they stand beside the
    // report's other risks.
    std::vector<AnalysisPptxTextBlock> set_aside;
    int index = 0;
    for (const Json& element : _sequence(_field(report, {"sections", "dimension_sections"}))) {
        // Advanced before any skipping, so default chapter titles follow the position in the
        // report.
        ++index;
        const QString key = text_of(element, {"key"});
        if (key == QLatin1String("cover_info") || key == QLatin1String("mock_disclaimer")) continue;
        auto block = _block_from_value(element, QStringLiteral("分析章节 %1").arg(index), QStringLiteral("section"));
        if (!block) continue;
        // Each chapter starts with an empty set of earlier keys, so it is compared with the
        // reserved content but not with the overview's emitted keys or with other chapters. The
        // keys it emits are not passed on.
        auto [survivors, unused] = _deduplicate_blocks({*block}, {}, reserved);
        for (auto& survivor : survivors) {
            if (single &&
                (key == QLatin1String("risks_and_validation") || key == QLatin1String("risks_and_uncertainty"))) {
                survivor.role = QStringLiteral("risk");
                set_aside.push_back(std::move(survivor));
            } else {
                sections.push_back(std::move(survivor));
            }
        }
    }
    std::vector<AnalysisPptxSlideSpec> deep = single ? _pack_text_slides(QStringLiteral("深度分析"), sections, true, 14)
                                                     : _pack_text_slides(QStringLiteral("深度分析"), sections, false);
    // A trend report with several dimensions that needs more than nine slides is packed again more
    // tightly, and the first packing is dropped. The sections are not moved into the first call
    // because they may be needed for this second one.
    if (trend && !single && deep.size() > 9) deep = _pack_text_slides(QStringLiteral("深度分析"), sections, true, 24);
    append(plan, std::move(deep));

    // Cases.
    const std::vector<AnalysisPptxCase> case_items = _case_specs(report);
    // Paged with the standard card just to judge whether the cases can join the overview.
    // Otherwise case_pages receives the unsplit items, since it pages them itself and may choose
    // the tall card.
    std::vector<AnalysisPptxCase> cases;
    for (const auto& item : case_items) {
        for (auto& page : _paginate_case(item)) cases.push_back(std::move(page));
    }
    const bool any_image = std::any_of(cases.begin(), cases.end(), case_has_image);
    const std::size_t merge_limit = any_image ? 2 : 1;
    // A case that runs on needs a slide of its own for its continued card.
    const bool any_continued =
        std::any_of(cases.begin(), cases.end(), [](const AnalysisPptxCase& item) { return item.continued; });
    // Merging needs one overview slide, one case card or up to two if any has a picture, no
    // continued card, and overview blocks whose compact heights with gaps come to at most 2.72. If
    // any of these fails, the cases get slides of their own.
    if (single && overview_count == 1 && !cases.empty() && cases.size() <= merge_limit && !any_continued &&
        compact_height(plan[overview_index].blocks) <= 2.72) {
        // The overview slide changes its kind and takes the cases in, so no separate case slide is
        // added on this path.
        plan[overview_index].kind = QStringLiteral("compact_content_cases");
        plan[overview_index].cases = cases;
    } else {
        append(plan, case_pages(case_items));
    }

    // Colours and matrix.
    std::vector<AnalysisPptxColor> colors;
    for (const auto& item : _color_specs(report)) {
        for (auto& page : _paginate_color(item)) colors.push_back(std::move(page));
    }
    std::vector<AnalysisPptxMatrixItem> matrix;
    for (const auto& item : _matrix_specs(report)) {
        for (auto& page : _paginate_matrix_item(item)) matrix.push_back(std::move(page));
    }
    // Shares one slide only when both parts exist and each fits the group size used for its
    // separate slides, 8 and 4. With nine colour cards the colours take two slides and the matrix
    // follows on its own.
    if (single && !colors.empty() && colors.size() <= 8 && !matrix.empty() && matrix.size() <= 4) {
        AnalysisPptxSlideSpec slide;
        slide.kind = QStringLiteral("palette_matrix");
        slide.title = QStringLiteral("色彩与机会矩阵");
        slide.colors = colors;
        slide.matrix_items = matrix;
        plan.push_back(std::move(slide));
    } else {
        const auto color_groups = chunks_of(colors, 8);
        for (std::size_t i = 0; i < color_groups.size(); ++i) {
            AnalysisPptxSlideSpec slide;
            slide.kind = QStringLiteral("palette");
            slide.title = continued_title(QStringLiteral("色彩分析与应用建议"), i);
            slide.colors = color_groups[i];
            plan.push_back(std::move(slide));
        }
        const auto matrix_groups = chunks_of(matrix, 4);
        for (std::size_t i = 0; i < matrix_groups.size(); ++i) {
            AnalysisPptxSlideSpec slide;
            slide.kind = QStringLiteral("matrix");
            slide.title = continued_title(QStringLiteral("趋势强度与机会矩阵"), i);
            slide.matrix_items = matrix_groups[i];
            plan.push_back(std::move(slide));
        }
    }

    // Actions.
    std::vector<AnalysisPptxTextBlock> actions;
    // The order of this list is the order on the slide, and it also decides which block keeps a
    // text that two of them share. Builders that found nothing give no value and are passed over.
    for (const auto& block :
         {brand_context_block(report), brand_alignment_block(report), priority_actions_block(report),
          candidate_names_block(report), method_chain_block(report)}) {
        if (block) actions.push_back(*block);
    }
    append_blocks(actions, _blocks_from_field(report, {"design_recommendations"}, QStringLiteral("开发建议"),
                                              QStringLiteral("recommendation")));
    append_blocks(actions, _blocks_from_field(report, {"concept_directions"}, QStringLiteral("概念开发方向"),
                                              QStringLiteral("recommendation")));
    // Starts from the overview's keys and returns them extended by those of the actions, which the
    // closing then starts from.
    auto [action_blocks, after_actions] = _deduplicate_blocks(actions, emitted);

    // Closing.
    std::vector<AnalysisPptxTextBlock> closing = set_aside;
    append_blocks(closing, _blocks_from_field(report, {"risks"}, QStringLiteral("风险提示"), QStringLiteral("risk")));
    append_blocks(closing, _blocks_from_field(report, {"validation_plan"}, QStringLiteral("验证计划"),
                                              QStringLiteral("validation")));
    append_blocks(
        closing, _blocks_from_field(report, {"limitations"}, QStringLiteral("局限与不确定性"), QStringLiteral("risk")));
    if (auto warnings = claim_warnings_block(report)) closing.push_back(*warnings);
    append_blocks(closing, _blocks_from_field(report, _disclaimer_fields(report), QStringLiteral("Provider 声明"),
                                              QStringLiteral("disclaimer")));
    auto [closing_blocks, unused_keys] = _deduplicate_blocks(closing, after_actions);

    if (single) {
        // Both lists have been deduplicated against each other through the shared keys, so they
        // can be joined without another pass. Actions stay ahead of risks and statements.
        std::vector<AnalysisPptxTextBlock> together = action_blocks;
        append_blocks(together, closing_blocks);
        append(plan, _pack_text_slides(QStringLiteral("开发行动、风险与验证"), together, true));
    } else {
        append(plan, _pack_text_slides(QStringLiteral("开发行动建议"), action_blocks, false));
        append(plan, _pack_text_slides(QStringLiteral("风险、验证与声明"), closing_blocks, false));
    }

    // Sources.
    const auto source_groups = chunks_of(_source_specs(report), 6);
    for (std::size_t i = 0; i < source_groups.size(); ++i) {
        AnalysisPptxSlideSpec slide;
        slide.kind = QStringLiteral("sources");
        slide.title = continued_title(QStringLiteral("来源与方法"), i);
        slide.subtitle = QStringLiteral("Google Search grounding 的可验证引用；标题、域名与日期均为可编辑文本");
        slide.sources = source_groups[i];
        plan.push_back(std::move(slide));
    }

    // A report that is nothing but skipped chapters still gets its chapters shown.
    if (plan.size() == 1) {
        std::vector<AnalysisPptxTextBlock> fallback;
        // Counting starts again, since the deep analysis has already used this counter.
        index = 0;
        // Reads the raw field and tests neither chapter keys nor reserved content, so chapters
        // passed over by the deep analysis can appear here.
        const Json* raw_sections = entry(report.fields, "sections");
        for (const Json& element : raw_sections ? _sequence(*raw_sections) : Json::array()) {
            ++index;
            if (auto block =
                    _block_from_value(element, QStringLiteral("分析章节 %1").arg(index), QStringLiteral("section"))) {
                fallback.push_back(std::move(*block));
            }
        }
        append(plan, _pack_text_slides(QStringLiteral("分析内容"), fallback, false));
    }
    return plan;
}

}  // namespace qimu
