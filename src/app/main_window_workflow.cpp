// The workflow center in the window: built in its slot when the store opened, told the section,
// the write mode and the close, and reporting counts, reminders and the way back.

#include "app/main_window.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTimer>

#include "core/logging.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

QWidget* QimuWindow::_build_workflow_center() {
    auto resolver = [this](qint64 asset_id) { return _resolve_board_asset(asset_id); };
    workflow_center_page_ = new WorkflowCenter(workflow_store_.get(), resolver, this);
    workflow_center_page_->setObjectName(QStringLiteral("workflowCenter"));
    connect(workflow_center_page_, &WorkflowCenter::return_to_library, this, [this] { _return_from_workflow(); });
    connect(workflow_center_page_, &WorkflowCenter::notification_requested, this,
            [this](const QString& title, const QString& message) { _show_workflow_notification(title, message); });
    connect(workflow_center_page_, &WorkflowCenter::open_asset_requested, this,
            [this](qint64 asset_id) { _open_preview(asset_id); });
    connect(workflow_center_page_, &WorkflowCenter::counts_changed, this,
            [this](const QVariantMap& counts) { _workflow_counts_changed(counts); });
    connect(workflow_center_page_, &WorkflowCenter::project_filter_count_changed, this,
            [this](int count) { _workflow_project_count_changed(count); });
    connect(workflow_center_page_, &WorkflowCenter::section_shown, this, [this](const QString& key) {
        _guarded(QStringLiteral("follow_workflow_section"), [this, &key] { _follow_workflow_section(key); });
    });
    // A filter, a search or a change on the section shown changes what the header counts.
    connect(workflow_center_page_, &WorkflowCenter::listed_count_changed, this, [this] {
        if (content_stack && content_stack->currentWidget() == workflow_center_page_) _show_workflow_listed_count();
    });
    // The center's first refresh ran before these connections: its counts are read once more so
    // that the workflow rows show them from the start. The tree is filled again here, while the
    // window is being built, not in a later turn of the event loop where it would reset whatever
    // place the first commands chose. A center built after the first paint finds the counts the
    // tree was filled with, and leaves the tree alone unless they changed meanwhile.
    try {
        const QVariantMap counts = workflow_store_->counts();
        const bool changed = counts != workflow_navigation_counts;
        workflow_navigation_counts = counts;
        if (nav_tree && (changed || !_defer_hidden_pages)) _populate_navigation();
    } catch (const std::exception& failure) {
        get_logger().exception(LogLevel::Warning, QStringLiteral("Could not read the workflow counts"), failure);
    }
    return workflow_center_page_;
}

void QimuWindow::_show_workflow_section(const QString& key) {
    _build_hidden_pages();
    if (workflow_center_page_) workflow_center_page_->show_section(key);
}

void QimuWindow::_follow_workflow_section(const QString& key) {
    // The window's own openings and restores name the key before the center shows it.
    if (key == current_nav || !key.startsWith(QStringLiteral("workflow:")) || !content_stack || !workflow_center ||
        content_stack->currentWidget() != workflow_center) {
        return;
    }
    // A counter of the home section led here: the header, the tree and the history name the
    // section listed, not the home section left.
    _history_leave();
    _set_current_place(key, _navigation_row_label(key));
    _restore_navigation_row(key);
    _show_workflow_listed_count();
    _record_navigation_state();
}

std::optional<int> QimuWindow::_workflow_listed_count() const {
    if (!workflow_center_page_) return std::nullopt;
    return workflow_center_page_->listed_count();
}

void QimuWindow::_show_workflow_listed_count() {
    if (!collection_count) return;
    // The home section and the page standing in for a missing store list nothing: the header
    // must not keep the count of the place shown before.
    const std::optional<int> count = _workflow_listed_count();
    collection_count->setText(count ? QStringLiteral("%1 项").arg(*count) : QString());
}

bool QimuWindow::_write_workflow_edits_for_close() {
    if (!workflow_center_page_) return true;
    PatternProgressPage* page = workflow_center_page_->pattern_progress;
    return _save_before_close(QStringLiteral("保存打板进度"), [page] { page->write_pending_updates_for_close(); });
}

void QimuWindow::_release_workflow_center() {
    delete workflow_center_page_;
    workflow_center_page_ = nullptr;
    workflow_center = nullptr;
}

void QimuWindow::_apply_workflow_write_mode() {
    if (workflow_center_page_) workflow_center_page_->set_writable(!read_only);
}

void QimuWindow::_stop_workflow_reminders() {
    if (workflow_center_page_) workflow_center_page_->reminder_timer->stop();
}

}  // namespace qimu
