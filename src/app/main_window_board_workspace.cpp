// The board editor page in the window: built once into its page slot with the board store and
// the two asset callbacks, its signals wired to the window, its minimap following the settings
// entry.

#include <QAction>
#include <QMessageBox>
#include <QStackedWidget>

#include "ai/image/inspiration_ai_panel.h"
#include "workflow/design_workflow_ui.h"

#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/board_canvas_view.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

// Order matters here: the page goes into board_workspace_page_ before the AI panel step, which
// gives up while that member is null, and board_commands is created before the slots that use it
// are connected. The forwarding methods further down test board_commands and do nothing until this
// has run.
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
    // Without a settings entry the minimap is shown; with one, its checked state decides.
    page->minimap->setVisible(!board_minimap_action || board_minimap_action->isChecked());
    board_workspace_page_ = page;
    // The board's panel runs the demo and the user's own Gemini key, never the account gateway.
    if (!board_ai_panel_factory()) board_ai_panel_factory() = make_inspiration_ai_parts;
    // With hidden pages deferred the panel is left out at this point.
    // BoardLibraryCommands::_open_board asks for it again, so the first board opened brings it in.
    if (!_defer_hidden_pages) _install_board_ai_panel();
    board_commands = new BoardLibraryCommands(*this);
    BoardLibraryCommands* commands = board_commands;
    connect(page, &BoardWorkspace::return_to_library, this, [this, commands] {
        _guarded(QStringLiteral("return_from_board"), [commands] { commands->_return_from_board(); });
    });
    connect(page, &BoardWorkspace::locate_asset_requested, this, [this, commands](qint64 asset_id) {
        _guarded(QStringLiteral("locate_board_asset"),
                 [commands, asset_id] { commands->_locate_board_asset(asset_id); });
    });
    connect(page, &BoardWorkspace::workflow_requested, this,
            [this, commands](const QString& action, const QVariantMap& payload) {
                // Capturing by reference is enough only while _guarded runs the callable before it
                // returns, because action and payload belong to the signal call.
                _guarded(QStringLiteral("board_workflow_request"),
                         [&] { commands->_handle_board_workflow_request(action, payload); });
            });
    // The catalogue has to exist before this page is built, otherwise these three connections are
    // skipped. Its slots read board_commands when they fire, not a copy taken here.
    if (board_catalog) {
        connect(board_catalog, &BoardCatalog::open_requested, this, [this](const QString& board_id) {
            _guarded(QStringLiteral("open_board"), [this, board_id] { board_commands->_open_board(board_id); });
        });
        connect(board_catalog, &BoardCatalog::create_requested, this,
                [this] { _guarded(QStringLiteral("new_board"), [this] { board_commands->_new_board(); }); });
        connect(board_catalog, &BoardCatalog::action_requested, this,
                [this](const QString& board_id, const QString& action) {
                    _guarded(QStringLiteral("board_catalog_action"),
                             [&] { board_commands->_handle_board_catalog_action(board_id, action); });
                });
    }
    return page;
}

// Can be called any number of times: the flag is set before the install, so a second call returns
// at once. Nothing is installed while the window is closing or before the page exists.
void QimuWindow::_install_board_ai_panel() {
    if (_board_ai_panel_installed || _closing || !board_workspace_page_) return;
    _board_ai_panel_installed = true;
    board_workspace_page_->install_ai_panel(board_ai_panel_factory());
    // Installed after the window themed its popups (the first paint): its own get the same colours.
    if (_popups_themed && board_workspace_page_->ai_panel) _apply_popup_theme(board_workspace_page_->ai_panel);
}

// Runs the same command as _open_board below but without _guarded, so an exception from the
// command reaches the caller.
void QimuWindow::_show_board_editor(const QString& board_id) {
    if (board_commands) board_commands->_open_board(board_id);
}

void QimuWindow::_open_board(const QString& board_id) {
    _guarded(QStringLiteral("open_board"), [this, board_id] {
        if (board_commands) board_commands->_open_board(board_id);
    });
}

void QimuWindow::_show_board_context_menu(QTreeWidgetItem* item, const QPoint& position) {
    _guarded(QStringLiteral("show_board_context_menu"), [&] {
        if (board_commands) board_commands->_show_board_context_menu(item, position);
    });
}

void QimuWindow::_add_asset_to_board_dialog(qint64 asset_id) {
    if (board_commands) board_commands->_add_asset_to_board_dialog(asset_id);
}

// Missing commands give nullopt, the same answer as a cancelled choice, so callers need a single
// check.
std::optional<QString> QimuWindow::_select_workflow_project(const QString& title) {
    return board_commands ? board_commands->_select_workflow_project(title) : std::nullopt;
}

// Returns nullopt when there is no workflow store, when the board page has not been built, or when
// the dialog is not accepted. The dialog runs through the commands' exec_dialog, so whatever is
// assigned there handles this dialog as well as the board and project ones.
std::optional<QVariantMap> QimuWindow::_ask_workflow_task(const QVariantMap& defaults) {
    if (!workflow_store_ || !board_commands) return std::nullopt;
    TaskDialog dialog(workflow_store_.get(), std::nullopt, defaults, this);
    if (board_commands->exec_dialog(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.values();
}

// A failed save does not stop the caller: nothing is returned or thrown, the failure is logged and
// shown in a box. Having no page or no loaded board counts as nothing to save.
void QimuWindow::_flush_open_board() {
    if (!board_workspace_page_ || !board_workspace_page_->board_id) return;
    if (board_workspace_page_->flush()) return;
    const QString error = board_workspace_page_->last_save_error.isEmpty() ? QStringLiteral("未知保存错误")
                                                                           : board_workspace_page_->last_save_error;
    get_logger(QStringLiteral("qimu.main_window"))
        .warning(QStringLiteral("Board %1 could not be saved before another page opened: %2")
                     .arg(*board_workspace_page_->board_id, error));
    _show_command_box(QMessageBox::Warning, QStringLiteral("灵感板保存失败"),
                      QStringLiteral("当前编辑内容保存失败，已保留在灵感板中，返回灵感板后可重试保存。\n\n") + error);
}

// The board editor's unsaved cards are written before the window closes; a failed write leads to
// the close question (retry, discard, cancel).
void QimuWindow::_close_board_session_for_close() {
    if (!board_workspace_page_) return;
    // Unlike _flush_open_board, this reports failure by throwing, so the closing code cannot carry
    // on without handling it.
    if (!board_workspace_page_->close_session()) throw BoardError(board_workspace_page_->last_save_error);
}

}  // namespace qimu
