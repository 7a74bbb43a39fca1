/*
 * Plans slides from outline text without a network call, and installs a finished plan into a
 * project. from_project copies the planning inputs into a request, so a planner works on that copy
 * and not on the project. The demo planner cuts the outline into lines, makes one slide from each
 * line it takes, and checks for cancellation before each slide. apply_generated_slides is a
 * separate step that takes the slides of a plan, runs the layout passes on a copy and only then
 * changes the project.
 */
#include "ai/ppt/ai_ppt_provider.h"

#include <algorithm>

#include <QRegularExpression>

#include "ai/ppt/ai_ppt_quality.h"
#include "ai/services/ai_analysis_provider.h"
#include "core/text.h"

namespace qimu {
namespace {

constexpr qsizetype OUTLINE_LINE_CHARS = 80;
// The layouts between the first and last slide, used in this order. Cover and summary are absent
// because _local_layout gives them to the two ends.
const QStringList CYCLE_LAYOUTS = {QStringLiteral("agenda"),
                                   QStringLiteral("title_content"),
                                   QStringLiteral("two_column"),
                                   QStringLiteral("image_left_text_right"),
                                   QStringLiteral("text_left_image_right"),
                                   QStringLiteral("comparison"),
                                   QStringLiteral("process"),
                                   QStringLiteral("timeline"),
                                   QStringLiteral("matrix"),
                                   QStringLiteral("key_points"),
                                   QStringLiteral("section")};

PptSlide demo_slide(const DeckPlanRequest& request, const QString& heading, qsizetype i, qsizetype total) {
    PptSlide slide;
    slide.layout_type = _local_layout(i, total);
    if (slide.layout_type == QStringLiteral("cover")) {
        // The request's title wins; without one the heading stands in. A 40-character heading with
        // no title gives a 30-character title, and since the two then differ, the full heading
        // becomes the subtitle. Only when they are equal does the purpose fill the subtitle, or
        // the audience if the purpose is empty.
        const QString title = cut_code_points(request.title, 30);
        slide.title = title.isEmpty() ? cut_code_points(heading, 30) : title;
        slide.subtitle = heading != slide.title       ? heading
                         : !request.purpose.isEmpty() ? request.purpose
                                                      : request.audience;
    } else {
        slide.title = cut_code_points(heading, 24);
        // Only the slide right after the cover carries the purpose, whatever layout it got.
        if (i == 1) slide.subtitle = cut_code_points(request.purpose, 90);
        slide.bullets = {QStringLiteral("依据用户原始大纲整理本页"), QStringLiteral("事实与数据需由用户补充验证")};
    }
    // Only these two layouts get an image slot here; it holds a purpose and alternative text, and
    // no file is set.
    if (slide.layout_type == QStringLiteral("image_left_text_right") ||
        slide.layout_type == QStringLiteral("text_left_image_right")) {
        ImageSlot slot;
        slot.purpose = QStringLiteral("与“%1”相关的用户图片").arg(cut_code_points(heading, 30));
        slot.alt_text = heading;
        slide.image_slots = {slot};
    }
    slide.section = heading;
    slide.emphasis = LOCAL_DEMO_LIMITATION;
    slide.visual_direction = QStringLiteral("使用本地固定版式，不生成任意坐标。");
    slide.speaker_notes = QStringLiteral("来源：用户原始大纲第 %1 项。\n").arg(i + 1) + LOCAL_DEMO_LIMITATION;
    // References count outline lines from 1, while i counts from 0: the cover refers to outline:1.
    slide.source_refs = {QStringLiteral("outline:%1").arg(i + 1)};
    slide.generation_status = QStringLiteral("ready");
    slide.user_modified = false;
    slide.order = i;
    return slide;
}

}  // namespace

// The timeout is not among the values copied, so it keeps the request's default of 90 seconds.
DeckPlanRequest DeckPlanRequest::from_project(const PptProject& project, PlanCancellationToken cancellation_token,
                                              const QString& user_constraints,
                                              std::function<void(const QString&)> progress_callback,
                                              bool allow_transient_retry) {
    DeckPlanRequest request;
    request.project_id = project.project_id;
    request.title = project.title;
    request.purpose = project.purpose;
    request.audience = project.audience;
    request.source_outline = project.source_outline;
    request.target_slide_count = project.target_slide_count;
    request.theme_id = project.theme_id;
    request.model_tier = project.model_tier;
    request.aspect_ratio = project.aspect_ratio;
    request.user_constraints = user_constraints;
    request.cancellation_token = std::move(cancellation_token);
    request.progress_callback = std::move(progress_callback);
    request.allow_transient_retry = allow_transient_retry;
    return request;
}

// A target of 3 gives 8 and one of 20 gives 12. The demo planner does not use this; it clamps to
// 1..40 itself.
qint64 DeckPlanRequest::normalized_slide_count() const { return std::clamp<qint64>(target_slide_count, 8, 12); }

QStringList _outline_lines(const QString& outline) {
    static const QRegularExpression breaks(
        QStringLiteral("\\r\\n|[\\n\\r\\v\\f\\x{1c}\\x{1d}\\x{1e}\\x{85}\\x{2028}\\x{2029}]"));
    // A dash, star or plus counts as a marker only with white space after it, so "-5%" stays
    // whole, while "3.Goals" becomes "Goals". The Unicode option lets \s and \d match full-width
    // spaces and digits too.
    static const QRegularExpression marker(QStringLiteral("\\A\\s*(?:[-*+]\\s+|\\d+[.)、]\\s*|#{1,6}\\s*)"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression sentence_breaks(QStringLiteral("[。；;]+"));
    QStringList lines;
    for (QString line : outline.split(breaks)) {
        // The \A anchor limits this to one marker per line: "- 1. Goals" becomes "1. Goals".
        line.remove(marker);
        line = python_strip(line);
        if (!line.isEmpty()) lines << cut_code_points(line, OUTLINE_LINE_CHARS);
    }
    // Reached when no line had text beyond its marker. An outline of just "#" is stripped to
    // nothing above and comes back here as the line "#". A blank outline still returns an empty
    // list, which generate refuses.
    if (lines.isEmpty() && !python_strip(outline).isEmpty()) {
        for (const QString& part : outline.split(sentence_breaks)) {
            const QString text = python_strip(part);
            if (!text.isEmpty()) lines << cut_code_points(text, OUTLINE_LINE_CHARS);
        }
    }
    return lines;
}

QString _local_layout(qsizetype index, qsizetype total) {
    // Tested before the last-slide case, so a deck of one line is a cover and not a summary.
    if (index == 0) return QStringLiteral("cover");
    if (index == total - 1) return QStringLiteral("summary");
    // With 5 slides, indexes 1 to 3 give agenda, title_content and two_column, and index 4 is the
    // summary. In a longer deck index 12 wraps round to agenda again.
    return CYCLE_LAYOUTS.at((index - 1) % CYCLE_LAYOUTS.size());
}

// Does nothing when the request holds no token, a null pointer or an empty function. The analysis
// token throws its own error and a plain flag leads to PptProviderError, so callers must expect
// either kind.
void _raise_if_cancelled(const DeckPlanRequest& request) {
    if (const auto* token = std::get_if<std::shared_ptr<AnalysisCancellationToken>>(&request.cancellation_token)) {
        if (*token) (*token)->raise_if_cancelled();
    } else if (const auto* flag = std::get_if<std::function<bool()>>(&request.cancellation_token)) {
        if (*flag && (*flag)()) throw PptProviderError(QStringLiteral("PPT 方案生成已取消。"));
    }
}

void _emit_progress(const DeckPlanRequest& request, const QString& text) {
    if (request.progress_callback) request.progress_callback(text);
}

QList<PptSlide> LocalMockPptProvider::generate(const DeckPlanRequest& request) {
    _raise_if_cancelled(request);
    if (request.aspect_ratio != QStringLiteral("16:9")) throw PptProviderError(QStringLiteral("第一阶段仅支持 16:9。"));
    const QStringList lines = _outline_lines(request.source_outline);
    if (lines.isEmpty()) throw PptProviderError(QStringLiteral("请先输入大纲、报告或长文本。"));
    const qint64 count = std::clamp<qint64>(request.target_slide_count, 1, 40);
    // mid stops at the end of the list, so 3 lines with a target of 10 give 3 slides. The layouts
    // are chosen from this number, which makes the last line taken the summary.
    const QStringList taken = lines.mid(0, count);
    QList<PptSlide> slides;
    for (qsizetype i = 0; i < taken.size(); ++i) {
        _raise_if_cancelled(request);
        slides << demo_slide(request, taken.at(i), i, taken.size());
    }
    return normalize_slides(slides, count);
}

void apply_generated_slides(PptProject& project, const QList<PptSlide>& slides, bool overwrite_user_modified) {
    const bool edited = std::any_of(project.slides.begin(), project.slides.end(),
                                    [](const PptSlide& slide) { return slide.user_modified; });
    if (edited && !overwrite_user_modified) {
        throw PptProviderError(QStringLiteral("当前方案包含用户修改，重新生成前必须明确确认覆盖。"));
    }
    const QList<PptSlide> planned = normalize_slides(slides, project.target_slide_count);
    // The passes that may throw work on this copy, so a failure leaves the caller's project
    // unchanged.
    PptProject copy = project;
    copy.slides = normalize_layout_content(planned, false).slides;
    copy.target_slide_count = std::clamp<qint64>(copy.slides.size(), 1, 40);
    const OptimizationResult optimized = optimize_project_layouts(copy, std::nullopt, false);

    project.slides = optimized.project.slides;
    // The target now follows the plan: a project that asked for 10 and got 6 slides stores 6. The
    // lower bound keeps it at 1 for an empty result.
    project.target_slide_count = std::clamp<qint64>(project.slides.size(), 1, 40);
    project.generation_status = QStringLiteral("ready");
    // Taken after the new slides, count and status are in place, so that it is computed from the
    // installed plan and not the old one.
    project.generation_fingerprint = project_fingerprint(project);
    project.reindex();
    project.updated_at = ppt_utc_now();
}

}  // namespace qimu
