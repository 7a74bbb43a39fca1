// The quality review of the presentation page: the report, the dialog that locates issues, and
// the local layout optimiser for the current page or the deck with its own undo history.

#include <algorithm>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ai/ppt/ai_ppt_workbench.h"
#include "core/dialog_fit.h"

namespace qimu {
namespace {

// Each history entry is a whole copy of the project, so the cap bounds memory: a 21st entry pushes
// out the oldest. The redo list needs no trimming of its own, since each entry it gains has just
// left the undo list.
constexpr int QUALITY_HISTORY_LIMIT = 20;

// The worst class decides: one blocking issue beside five warnings gives the first colour.
// Suggestions alone still give the last one.
QString status_colour(const QualityReport& report) {
    if (report.blocking_count > 0) return QStringLiteral("#9b3e35");
    if (report.warning_count > 0) return QStringLiteral("#8a6232");
    return QStringLiteral("#3f7350");
}

}  // namespace

// Needs check_button_ to exist, so _build_bottom_bar calls it after creating the buttons.
void AiPptWorkbench::_wire_quality_controls() {
    check_button_->setToolTip(QStringLiteral("检查全篇内容可见性、版式容量、重复内容、图片与导出风险"));
    connect(check_button_, &QPushButton::clicked, this, [this] { show_quality_dialog(); });
}

// Takes one report, shows it, and runs the chosen step after the dialog has closed. The returned
// report is the one taken at the start, so it does not reflect an optimisation started from here.
QualityReport AiPptWorkbench::show_quality_dialog() {
    const QualityReport report = quality_report();

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("aiPptQualityDialog"));
    dialog.setWindowTitle(QStringLiteral("演示文稿质量检查"));
    fit_window_to_screen(&dialog, {760, 520});
    auto* layout = new QVBoxLayout(&dialog);
    auto* status = new QLabel(report.status, &dialog);
    status->setObjectName(QStringLiteral("aiPptQualityStatus"));
    status->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(status_colour(report)));
    layout->addWidget(status);
    auto* summary = new QLabel(QStringLiteral("阻断 %1 · 重要警告 %2 · 优化建议 %3")
                                   .arg(report.blocking_count)
                                   .arg(report.warning_count)
                                   .arg(report.suggestion_count),
                               &dialog);
    summary->setObjectName(QStringLiteral("aiPptQualitySummary"));
    layout->addWidget(summary);

    auto* issues = new QListWidget(&dialog);
    issues->setObjectName(QStringLiteral("aiPptQualityIssues"));
    issues->setWordWrap(true);
    for (const QualityIssue& issue : report.issues) {
        QString text = QStringLiteral("[%1] %2").arg(issue.severity_label(), issue.located_message());
        if (!issue.suggestion.isEmpty()) text += QStringLiteral("\n建议：") + issue.suggestion;
        auto* item = new QListWidgetItem(text, issues);
        // The page number travels with the row, so the click handler needs no access to the
        // report. Values of 0 or below stand for issues of the whole deck.
        item->setData(Qt::UserRole, issue.page);
        item->setToolTip(issue.page > 0 ? QStringLiteral("点击定位到对应页面") : QStringLiteral("全篇问题"));
    }
    // The placeholder row stores no page. A click that did reach the handler would read 0 and
    // change nothing.
    if (report.issues.isEmpty()) {
        auto* item = new QListWidgetItem(QStringLiteral("未发现阻断、重要警告或优化建议，可以导出。"), issues);
        item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    }
    layout->addWidget(issues, 1);
    // Pages count from 1 and rows from 0, and the row is capped at the last one: page 12 in a list
    // of 8 rows selects row 7. The dialog stays open while the page behind it switches to the
    // editor.
    connect(issues, &QListWidget::itemClicked, &dialog, [this](QListWidgetItem* item) {
        const qint64 page = item->data(Qt::UserRole).toLongLong();
        if (page <= 0 || slide_list_->count() == 0) return;
        _set_stage(1);
        slide_list_->setCurrentRow(static_cast<int>(std::min<qint64>(page - 1, slide_list_->count() - 1)));
    });

    auto* hint = new QLabel(
        QStringLiteral("自动优化仅使用本地确定性规则；适配当前版式的页面保持不变，手工修改页不会被静默覆盖。"),
        &dialog);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #7a7f87;"));
    layout->addWidget(hint);

    // The chosen step runs after the dialog has gone, so that its own questions stand alone.
    std::function<void()> after;
    auto* buttons = new QHBoxLayout;
    // Read once when the dialog is built. The optimise, undo and redo methods check the lock again
    // themselves, so a change in between is still caught.
    const bool writable = current_.has_value() && !locked();
    // The click handler may hold dialog and after by reference because both live until _exec has
    // returned. The step is copied, since the parameter no longer exists when the click comes.
    auto add = [&](const QString& text, bool enabled, std::function<void()> step) {
        auto* button = new QPushButton(text, &dialog);
        button->setEnabled(enabled);
        buttons->addWidget(button);
        connect(button, &QPushButton::clicked, &dialog, [&dialog, &after, step] {
            after = step;
            dialog.accept();
        });
        return button;
    };
    // The two true arguments ask for a confirmation and for a fresh report afterwards. Undo and
    // redo have no such argument, so their steps reopen the dialog themselves.
    add(QStringLiteral("自动优化当前页"), writable,
        [this] { apply_quality_optimization(QStringLiteral("current"), true, true); });
    add(QStringLiteral("自动优化全篇"), writable,
        [this] { apply_quality_optimization(QStringLiteral("all"), true, true); });
    add(QStringLiteral("撤销优化"), writable && !quality_undo_.isEmpty(), [this] {
        undo_quality_optimization();
        _reopen_quality_dialog();
    });
    add(QStringLiteral("重做优化"), writable && !quality_redo_.isEmpty(), [this] {
        redo_quality_optimization();
        _reopen_quality_dialog();
    });
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("关闭"), &dialog);
    buttons->addWidget(close);
    // Leaving this way sets no step, so the check after _exec finds an empty function and skips
    // it.
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addLayout(buttons);

    _exec(&dialog);
    if (after) after();
    return report;
}

// The zero timer lets the current show_quality_dialog call return first. Calling it directly would
// stack one dialog call inside another with each optimise or undo. The timer is also dropped if
// the page is destroyed before it fires.
void AiPptWorkbench::_reopen_quality_dialog() {
    QTimer::singleShot(0, this, [page = QPointer<AiPptWorkbench>(this)] {
        if (page) page->show_quality_dialog();
    });
}

// Estimates first, asks, then applies. It gives nullopt when the project is missing or locked,
// when either optimiser call fails or when the user declines; an estimate without actions is
// returned as it is, with history and dirty state untouched.
std::optional<OptimizationResult> AiPptWorkbench::apply_quality_optimization(const QString& scope, bool confirm,
                                                                             bool reopen_report) {
    if (!current_ || locked()) return std::nullopt;
    // Folds in pending field edits first, so that they are part of the estimate, of the undo entry
    // and of the result.
    _take_form_into(*current_);
    std::optional<QString> target;
    if (scope == u"current") {
        if (const std::optional<PptSlide> slide = current_slide()) target = slide->slide_id;
    }

    OptimizationResult estimate;
    try {
        // Serves the early exit and the wording of the question. The change that gets installed is
        // computed separately further down.
        estimate = preview_optimization(*current_, target, true);
    } catch (const Error& e) {
        _warn(QStringLiteral("无法预估优化"), e.message());
        return std::nullopt;
    }
    if (estimate.actions.isEmpty()) {
        emit status_message(QStringLiteral("当前内容已适配版式，没有需要自动调整的页面。"));
        if (reopen_report && isVisible()) _reopen_quality_dialog();
        return estimate;
    }
    // A hidden page, or a caller passing confirm as false, goes ahead without asking.
    if (confirm && isVisible()) {
        // From 8 slides to 10 the question mentions 2 new pages; with no growth, or a shrinking
        // deck, that phrase is left out.
        const qsizetype growth = estimate.project.slides.size() - current_->slides.size();
        const QString text =
            QStringLiteral("预计调整 %1 页%2。\n将跳过 %3 个手工修改页，并作为一次操作支持撤销/重做。\n\n继续吗？")
                .arg(estimate.adjusted_page_count)
                .arg(growth > 0 ? QStringLiteral("，预计新增 %1 页").arg(growth) : QString())
                .arg(estimate.skipped_user_modified);
        if (!_confirm(QStringLiteral("确认自动优化"), text)) return std::nullopt;
    }

    // Copied before the optimiser runs but added to the history only after it succeeds, so a
    // failed run leaves no empty undo step.
    const PptProject before = *current_;
    OptimizationResult result;
    try {
        result = optimize_project_layouts(*current_, target, true);
    } catch (const Error& e) {
        _warn(QStringLiteral("自动优化失败"), QStringLiteral("未应用任何改动，原方案已保留。\n") + e.message());
        return std::nullopt;
    }
    quality_undo_.append(before);
    while (quality_undo_.size() > QUALITY_HISTORY_LIMIT) quality_undo_.removeFirst();
    // The undone states led on from a project that this result replaces, so they can no longer be
    // redone.
    quality_redo_.clear();
    _install_project(result.project);
    _mark_dirty();
    // The slide is looked up by id in the new project because its position may have changed. If
    // the id is gone, an empty one is passed on.
    const bool target_kept = target && current_->slide_index(*target) >= 0;
    _refresh_slide_list(target_kept ? *target : QString());
    emit status_message(QStringLiteral("本地自动优化完成：调整 %1 页，跳过 %2 个手工修改页。")
                            .arg(result.adjusted_page_count)
                            .arg(result.skipped_user_modified));
    if (reopen_report && isVisible()) _reopen_quality_dialog();
    return result;
}

// Swaps states between the two lists. After runs from A to B to C the undo list holds A and B; one
// undo installs B and puts C on the redo list. The project is marked dirty because stepping back
// is itself an unsaved change.
bool AiPptWorkbench::undo_quality_optimization() {
    if (!current_ || quality_undo_.isEmpty() || locked()) return false;
    quality_redo_.append(*current_);
    _install_project(quality_undo_.takeLast());
    _mark_dirty();
    _refresh_slide_list();
    emit status_message(QStringLiteral("已撤销上一次自动优化。"));
    return true;
}

// Mirror of undo. Unlike a new optimisation it keeps the rest of the redo list, so several steps
// can be redone in a row.
bool AiPptWorkbench::redo_quality_optimization() {
    if (!current_ || quality_redo_.isEmpty() || locked()) return false;
    quality_undo_.append(*current_);
    while (quality_undo_.size() > QUALITY_HISTORY_LIMIT) quality_undo_.removeFirst();
    _install_project(quality_redo_.takeLast());
    _mark_dirty();
    _refresh_slide_list();
    emit status_message(QStringLiteral("已重做上一次自动优化。"));
    return true;
}

}  // namespace qimu
