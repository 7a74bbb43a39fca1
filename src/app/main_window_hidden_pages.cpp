// Pages the window can build after it has first painted: the board editor's AI panel, the file
// library page, the workflow center, the pattern-sheet page, the store radar page and the two AI
// pages read their stores (the AI pages the key ring too) and build many widgets, none of which
// the first screen shows. Each page holds its place in the page stack through an empty slot until
// built; every way to a page builds it first.

#include "app/main_window.h"

#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/main_window_ai_analysis.h"
#include "app/main_window_ai_ppt.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/preview_loader.h"
#include "core/logging.h"
#include "library/library_repository.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

// Longest wait for a first paint: a window started hidden never paints.
constexpr int HIDDEN_PAGES_LATEST_MS = 1500;

// Runs `then` once, in the event-loop turn after the watched window's first paint.
class FirstPaintHook : public QObject {
public:
    FirstPaintHook(QWidget* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {
        window->installEventFilter(this);
        QTimer::singleShot(HIDDEN_PAGES_LATEST_MS, this, [this] { fire(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The backing store is flushed while the window handles this request.
        if (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { fire(); });
        }
        return false;
    }

private:
    void fire() {
        if (!then_) return;
        const auto then = std::move(then_);
        then_ = nullptr;
        then();
        deleteLater();
    }

    std::function<void()> then_;
};

}  // namespace

void QimuWindow::_fill_page_slot(QWidget*& slot, QWidget* page) {
    if (!slot || !content_stack) return;
    // A page built after the window's own popups were themed gets the same colours.
    if (page) _apply_popup_theme(page);
    const bool current = content_stack->currentWidget() == slot;
    content_stack->insertWidget(content_stack->indexOf(slot), page);
    if (current) content_stack->setCurrentWidget(page);
    content_stack->removeWidget(slot);
    slot->deleteLater();
    slot = nullptr;
}

QWidget* QimuWindow::_workflow_page() {
    if (workflow_store_) return _build_workflow_center();
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto* label = new QLabel(
        workflow_startup_error.isEmpty() ? QStringLiteral("设计工作流暂时不可用") : workflow_startup_error, page);
    label->setObjectName(QStringLiteral("workflowUnavailable"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    layout->addStretch(1);
    return page;
}

void QimuWindow::_build_ai_analysis_page() {
    ai_analysis_center =
        build_ai_analysis_center(this, read_only, [this](const QString& text) { _show_status(text, 7000); }, ai());
    _fill_page_slot(ai_analysis_slot_, ai_analysis_center);
}

void QimuWindow::_build_hidden_pages() {
    if (_hidden_pages_built || _closing) return;
    if (!_popups_themed) _refresh_popup_theme();
    _install_board_ai_panel();
    _build_file_library_page();
    if (ai_analysis_slot_) _build_ai_analysis_page();
    if (!ai_ppt_project_count(ai_ppt_workbench)) {
        QWidget* slot = ai_ppt_workbench;
        ai_ppt_workbench = build_ai_ppt_workbench(
            this, QDir(data_root).filePath(QStringLiteral("ai_ppt_projects")), read_only,
            board_asset_catalog_provider(), board_asset_resolver(), board_store_.get(),
            [this](const QString& text) { _show_status(text, 7000); }, ai());
        _fill_page_slot(slot, ai_ppt_workbench);
    }
    if (ai_image_slot_) _build_ai_image_page();
    if (store_radar_slot_) {
        store_radar_page = _build_store_radar_page();
        _fill_page_slot(store_radar_slot_, store_radar_page);
    }
    if (pattern_sheet_slot_) {
        _build_pattern_sheet_page();
        _fill_page_slot(pattern_sheet_slot_, pattern_sheet_page);
    }
    if (workflow_slot_) {
        workflow_center = _workflow_page();
        _fill_page_slot(workflow_slot_, workflow_center);
    }
    _hidden_pages_built = true;
    // With the time stamp of "Main window shown", this tells how long the deferred pages took.
    get_logger().info(QStringLiteral("All pages built"));
}

void QimuWindow::_release_codec_work() {
    // A window closed before its first paint was handled keeps them held: the program would wait
    // for the codec's loading and those decodes before it could end.
    if (!_codec_work_held || _closing) return;
    _codec_work_held = false;
    if (grid) grid->preview_loader()->set_held(false);
    if (list_view) list_view->picture_loader()->set_held(false);
    if (_visual_index_waits_for_paint) {
        _visual_index_waits_for_paint = false;
        _schedule_visual_reindex();
    }
}

void QimuWindow::_build_hidden_pages_after_first_paint() {
    // The tree shows the workflow counts from the start; the center reads them again when built.
    if (workflow_store_) {
        try {
            workflow_navigation_counts = workflow_store_->counts();
        } catch (const std::exception& failure) {
            get_logger().exception(LogLevel::Warning, QStringLiteral("Could not read the workflow counts"), failure);
        }
    }
    // One page per turn of the event loop, so that input between them is handled.
    new FirstPaintHook(this, [window = QPointer<QimuWindow>(this)] {
        if (window && !window->_closing) window->library_->prefetch_records();
        if (window) window->_release_codec_work();
        const auto step = [window](auto& self) -> void {
            if (!window || window->_hidden_pages_built || window->_closing) return;
            if (!window->_popups_themed) {
                window->_refresh_popup_theme();
            } else if (!window->_board_ai_panel_installed) {
                window->_install_board_ai_panel();
            } else if (window->file_library_slot_) {
                window->_build_file_library_page();
            } else if (window->store_radar_slot_) {
                window->store_radar_page = window->_build_store_radar_page();
                window->_fill_page_slot(window->store_radar_slot_, window->store_radar_page);
            } else if (window->pattern_sheet_slot_) {
                window->_build_pattern_sheet_page();
                window->_fill_page_slot(window->pattern_sheet_slot_, window->pattern_sheet_page);
            } else if (window->ai_analysis_slot_) {
                window->_build_ai_analysis_page();
            } else if (window->ai_image_slot_) {
                window->_build_ai_image_page();
            } else {
                window->_build_hidden_pages();
                return;
            }
            QTimer::singleShot(0, window, [self] { self(self); });
        };
        step(step);
    });
}

}  // namespace qimu
