#pragma once

#include <optional>

#include <QList>
#include <QSet>
#include <QString>

#include "ai/ppt/ai_ppt_models.h"

namespace qimu {

inline const QString HIDDEN_CONTENT_NOTICE =
    QStringLiteral("封面版式不显示正文要点，相关内容已转移到下一页或演讲备注。");

struct QualityIssue {
    QString severity;  // "blocking", "warning" or "suggestion"
    qint64 page = 0;   // 1-based; 0 is the whole deck
    QString code;
    QString message;
    QString suggestion;

    QString severity_label() const;
    // The message behind its place ("第 2 页 · …", "全篇 · …"), or alone where it names its page
    // itself.
    QString located_message() const;
};

struct QualityReport {
    QList<QualityIssue> issues;
    int blocking_count = 0;
    int warning_count = 0;
    int suggestion_count = 0;
    // "需要修复", "建议优化" or "可导出".
    QString status;
};

struct OptimizationAction {
    qint64 page = 0;
    QString action;  // "跳过", "转换内容", "迁移内容", "更换版式" or "拆分页"
    QString detail;
};

struct OptimizationResult {
    PptProject project;
    QList<OptimizationAction> actions;
    int adjusted_page_count = 0;
    int skipped_user_modified = 0;
};

struct NormalizationResult {
    QList<PptSlide> slides;
    QList<OptimizationAction> actions;
    int skipped_user_modified = 0;
};

// Moves what a layout does not show to where it is seen; never drops a word. Works on a copy.
NormalizationResult normalize_layout_content(const QList<PptSlide>& slides, bool protect_user_modified = true,
                                             const std::optional<QSet<QString>>& eligible_slide_ids = std::nullopt);

// Changes layouts and splits slides until they fit, on a copy that the caller installs whole.
// Throws PptValidationError for an unknown slide id or an invalid result.
OptimizationResult optimize_project_layouts(const PptProject& project,
                                            const std::optional<QString>& slide_id = std::nullopt,
                                            bool protect_user_modified = true);
OptimizationResult preview_optimization(const PptProject& project,
                                        const std::optional<QString>& slide_id = std::nullopt,
                                        bool protect_user_modified = true);

// Never throws for content problems: each becomes an issue. Reads the slot images.
QualityReport inspect_project_quality(const PptProject& project);

// Building blocks, shared with the planners and the preview.
bool slide_fits_layout(const PptSlide& slide);
QString layout_by_meaning(const PptSlide& slide);
// Pages of at most five bullets, as even as possible.
QList<PptSlide> balanced_split(const PptSlide& slide);
// Lower-cased letters and digits only.
QString normalized_heading(const QString& text);
// 2·M / (len(a) + len(b)) over matching blocks; in a `b` of 200 characters or more, a character
// occurring more than 1 + len(b) / 100 times never matches.
double text_similarity(const QString& a, const QString& b);

}  // namespace qimu
