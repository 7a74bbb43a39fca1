/*
 * Gives the window its pattern sheet page and lets changes made there hold up closing. The page is
 * a PatternSheetPage fed by the store and the window's asset catalogue and resolver, or an empty
 * widget when there is no store. pattern_sheet_page holds either one, while pattern_sheet_page_ is
 * set for the real page alone and so decides whether closing has to ask.
 */
#include <QLabel>
#include <QMessageBox>
#include <QStackedWidget>

#include "app/main_window.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

namespace {

inline constexpr int PATTERN_SHEET_STATUS_MS = 7000;

}  // namespace

void QimuWindow::_build_pattern_sheet_page() {
    if (!pattern_sheet_store_) {
        pattern_sheet_page = new QWidget(this);
        pattern_sheet_page->setObjectName(QStringLiteral("patternSheetPage"));
        return;
    }
    pattern_sheet_page_ = new PatternSheetPage(pattern_sheet_store_.get(), board_asset_catalog_provider(),
                                               board_asset_resolver(), read_only, this);
    pattern_sheet_page = pattern_sheet_page_;
    // The page's questions and warnings go through the window's box hook, like its own commands.
    pattern_sheet_page_->run_box = [this](QMessageBox& box) { return _exec_command_box(box); };
    connect(pattern_sheet_page_, &PatternSheetPage::status_message, this,
            [this](const QString& text) { _show_status(text, PATTERN_SHEET_STATUS_MS); });
    connect(pattern_sheet_page_, &PatternSheetPage::sheet_count_changed, this, [this](int count) {
        // The count can change while another page is shown, and the header then belongs to that
        // page.
        if (current_nav == PATTERN_SHEET_PAGE_KEY && collection_count) {
            collection_count->setText(QStringLiteral("%1 张").arg(count));
        }
    });
}

bool QimuWindow::_pattern_sheet_allows_close() {
    if (!pattern_sheet_page_) return true;
    // Starts as a refusal: if the guarded question fails before it answers, the window stays open.
    bool allowed = false;
    _guarded(QStringLiteral("close_pattern_sheet"), [&] { allowed = pattern_sheet_page_->confirm_discard_changes(); });
    return allowed;
}

}  // namespace qimu
