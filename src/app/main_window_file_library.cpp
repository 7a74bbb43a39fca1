// The file library page in the window: built once, told the view, the write mode and the counts.

#include "app/main_window.h"

#include <QStackedWidget>
#include <QLabel>
#include <QMessageBox>

#include "file_library/file_library.h"
#include "file_library/file_library_page.h"

namespace qimu {

namespace {
constexpr int FILE_LIBRARY_PAGE_STATUS_MS = 7000;
}

void QimuWindow::_build_file_library_page() {
    if (file_library_page_ || !file_library_slot_) return;
    file_library_page_ =
        new FileLibraryPage(file_library_.get(), read_only || !file_library_startup_error.isEmpty(), this);
    file_library_page = file_library_page_;
    // The page asks through the window's own box and dialog hooks, so both answer alike.
    FileLibraryPageDialogs& dialogs = file_library_page_->dialogs();
    dialogs.run_box = [this](QMessageBox& box) { return _exec_command_box(box); };
    dialogs.ask_text = [this](const QString& title, const QString& label, const QString& text) {
        return _ask_command_text(title, label, text);
    };
    dialogs.ask_open_files = [this](const QString& title, const QString& folder, const QString& filter) {
        return _ask_open_file_names(title, folder, filter);
    };
    _fill_page_slot(file_library_slot_, file_library_page);
    connect(file_library_page_, &FileLibraryPage::library_changed, this,
            [this] { _refresh_file_library_navigation(); });
    connect(file_library_page_, &FileLibraryPage::categories_changed, this,
            [this] { _refresh_file_library_navigation(); });
    connect(file_library_page_, &FileLibraryPage::status_message, this,
            [this](const QString& text) { _show_status(text, FILE_LIBRARY_PAGE_STATUS_MS); });
    // The header names and counts what the list shows after every search, filter and change, not
    // only what it showed when the place was picked.
    connect(file_library_page_, &FileLibraryPage::listed, this, [this] { _show_file_library_heading(); });
}

void QimuWindow::_show_file_library_heading() {
    if (!file_library_page_ || !content_stack || content_stack->currentWidget() != file_library_page ||
        !current_nav.startsWith(QStringLiteral("files:"))) {
        return;
    }
    // One name for what is listed: the page's heading, which follows the category filter and
    // "最近修改" as well as the row picked.
    if (collection_title) collection_title->setText(file_library_page_->title());
    if (collection_count) {
        collection_count->setText(QStringLiteral("%1 项").arg(file_library_page_->records().size()));
    }
}

void QimuWindow::_set_file_library_view(const QString& view, const QString& category_id, const QString& title) {
    if (!file_library_page_) return;
    file_library_page_->set_view(view, category_id, title);
}

int QimuWindow::_file_library_listed_count(const QString& /*view*/, const QString& /*category_id*/) const {
    // What the page lists now, filters and search included.
    return file_library_page ? static_cast<int>(file_library_page_->records().size()) : 0;
}

}  // namespace qimu
