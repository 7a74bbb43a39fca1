// The board editor page in the window: built once into its page slot with the board store and
// the two asset callbacks, its signals wired to the window, its minimap following the settings
// entry.

#include <QAction>
#include <QStackedWidget>

#include "app/main_window.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/board_canvas_view.h"
#include "boards/inspiration_boards.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

BoardWorkspace* QimuWindow::_build_board_workspace() {
    auto* page = new BoardWorkspace(board_store_.get(), board_asset_resolver(), board_asset_catalog_provider(), this);
    page->setObjectName(QStringLiteral("boardWorkspace"));
    connect(page, &BoardWorkspace::open_asset_requested, this, [this](qint64 asset_id) {
        _guarded(QStringLiteral("open_board_asset"), [this, asset_id] { _open_preview(asset_id); });
    });
    connect(page, &BoardWorkspace::board_saved, this, [this](const QString&) {
        _guarded(QStringLiteral("refresh_board_navigation_counts"), [this] { _refresh_board_navigation_counts(); });
    });
    connect(page, &BoardWorkspace::presentation_changed, this, [this](bool presenting) {
        _guarded(QStringLiteral("board_presentation_changed"),
                 [this, presenting] { _board_presentation_changed(presenting); });
    });
    page->minimap->setVisible(!board_minimap_action || board_minimap_action->isChecked());
    board_workspace_page_ = page;
    if (board_catalog) {
        connect(board_catalog, &BoardCatalog::open_requested, this, [this](const QString& board_id) {
            _guarded(QStringLiteral("show_board_editor"), [this, board_id] { _show_board_editor(board_id); });
        });
    }
    return page;
}

void QimuWindow::_show_board_editor(const QString& board_id) {
    if (!board_store_ || !board_workspace_page_) return;
    const std::optional<QVariantMap> board = board_store_->board(board_id, false);
    if (!board) return;
    board_workspace_page_->open_board(board_id);
    current_nav = nav_key::BOARD_PREFIX + board_id;
    _set_board_editor_mode(true);
    content_stack->setCurrentWidget(board_workspace_page_);
    _set_asset_details_visible(false);
    board_workspace_page_->view->setFocus();
}

// The board editor's unsaved cards are written before the window closes; a failed write leads to
// the close question (retry, discard, cancel).
void QimuWindow::_close_board_session_for_close() {
    if (!board_workspace_page_) return;
    if (!board_workspace_page_->close_session()) throw BoardError(board_workspace_page_->last_save_error);
}

}  // namespace qimu
