// The window's board and workflow commands that start from the library, the board catalogue,
// the board editor and the image viewer.

#include "app/main_window_boards_library.h"

#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QTreeWidget>

#include "app/main_window.h"
#include "boards/board_canvas_view.h"
#include "boards/board_catalog.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"
#include "library/ui_preferences.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

namespace qimu {

namespace {

constexpr int OPENED_STATUS_MS = 5000;
constexpr int VIEW_STATUS_MS = 4000;
constexpr int ADDED_STATUS_MS = 6000;
constexpr int DELETED_STATUS_MS = 5000;
// Limits how many boards get their own row in the asset menu: with 12 boards, the 8 with the
// highest updated_at are listed.
constexpr int ASSET_MENU_BOARDS = 8;
const QString UNKNOWN_SAVE_ERROR = QStringLiteral("未知保存错误");

QString message_of(const std::exception& failure) { return error_message(failure); }

// Workflow links take asset ids as text. Order and duplicates are kept, so callers get one link
// call per id they pass.
QStringList id_texts(const QList<qint64>& ids) {
    QStringList out;
    for (const qint64 id : ids) out << QString::number(id);
    return out;
}

}  // namespace

// The window is the QObject parent and therefore deletes this object, which is why w can be a
// plain reference. exec_dialog starts out as the ordinary modal exec().
BoardLibraryCommands::BoardLibraryCommands(QimuWindow& window) : QObject(&window), w(window) {
    exec_dialog = [](QDialog& dialog) { return dialog.exec(); };
}

void BoardLibraryCommands::warn(const QString& title, const QString& text, int icon) {
    w._show_command_box(static_cast<QMessageBox::Icon>(icon), title, text);
}

void BoardLibraryCommands::refresh_workflow_center() {
    if (w.workflow_center_page_) w.workflow_center_page_->refresh();
}

void BoardLibraryCommands::show_workflow_section(const QString& key) { w._show_workflow_section(key); }

// ----- the editor --------------------------------------------------------------------------------

void BoardLibraryCommands::_open_board(const QString& board_id) {
    // Needed for windows that deferred the panel when the page was built; once it is installed,
    // this call returns immediately.
    w._install_board_ai_panel();
    BoardWorkspace* editor = w.board_workspace_page_;
    InspirationBoardRepository* store = w.board_store_.get();
    if (w.main_toolbar) w.main_toolbar->show();
    if (!store || !editor) return;
    // The lookup can return a trashed board, so is_deleted is tested as well: a missing board and
    // a trashed one get the same refusal.
    const std::optional<QVariantMap> board = store->board(board_id, true);
    if (!board || board->value(QStringLiteral("is_deleted")).toInt() != 0) {
        warn(QStringLiteral("无法打开灵感板"), QStringLiteral("灵感板不存在或已进入回收站。"));
        // If the refused board is the one being edited, its session is dropped, so the editor does
        // not go on holding a board that can no longer be opened. A refusal of some other board
        // leaves the current session alone.
        if (active_board_id == board_id) {
            editor->abandon_session();
            active_board_id.reset();
        }
        return;
    }
    const bool writable = store->writable();
    // Set on every open, even when the board is already loaded, so the editor follows the store's
    // present write state.
    editor->set_writable(writable, false);
    // A board that is already loaded is not loaded again, which keeps its scene as the user left
    // it. Both ids must match: if active_board_id is "a" but the editor holds "b", opening "a"
    // loads it.
    if (!(active_board_id == board_id && editor->board_id == board_id)) {
        try {
            editor->open_board(board_id);
        } catch (const std::exception& failure) {
            warn(QStringLiteral("无法打开灵感板"), message_of(failure));
            // Leaving here keeps the previous heading, navigation key and page, because none of
            // them has been touched yet.
            return;
        }
    }
    // From here on the load has succeeded. These three values change together, as other commands
    // compare against active_board_id and the window's refresh code reads current_nav.
    active_board_id = board_id;
    w.open_board_id = board_id;
    w.current_nav = nav_key::BOARD_PREFIX + board_id;
    QString name = board->value(QStringLiteral("name")).toString();
    if (name.isEmpty()) name = QStringLiteral("灵感板");
    if (w.collection_title) w.collection_title->setText(name);
    // The number comes from the editor's loaded cards, not the store, so this line has to stay
    // after open_board.
    if (w.collection_count) w.collection_count->setText(QStringLiteral("%1 张卡片").arg(editor->cards().size()));
    w._set_board_editor_mode(true);
    w.content_stack->setCurrentWidget(editor);
    w._set_asset_details_visible(false);
    editor->view->setFocus();
    w._show_status(QStringLiteral("灵感板已打开") + (writable ? QString() : QStringLiteral("（只读）")),
                   OPENED_STATUS_MS);
}

// Shows the live or the trashed boards. The live key first tries to return to the board still
// being edited; force_catalog turns that off for callers that want the list itself, such as the
// ones that have just ended or dropped a session.
void BoardLibraryCommands::_open_board_view(const QString& key, bool force_catalog) {
    if (w.main_toolbar) w.main_toolbar->show();
    // Any other key is ignored, though the toolbar has been shown by then.
    if (key != nav_key::BOARDS_ALL && key != nav_key::BOARDS_TRASH) return;
    w._set_board_editor_mode(false);
    BoardWorkspace* editor = w.board_workspace_page_;
    InspirationBoardRepository* store = w.board_store_.get();
    if (key == nav_key::BOARDS_ALL && !force_catalog && active_board_id && editor && store) {
        const std::optional<QVariantMap> board = store->board(*active_board_id, true);
        // Resuming needs a board that still exists, is not in the trash and is the one the editor
        // has loaded. In that case _open_board takes its already-loaded path and does not read the
        // scene again.
        if (board && board->value(QStringLiteral("is_deleted")).toInt() == 0 && editor->board_id == active_board_id) {
            _open_board(*active_board_id);
            // Comes after _open_board on purpose, so that this message replaces the "opened" one
            // set there.
            w._show_status(QStringLiteral("已恢复灵感板编辑会话"), VIEW_STATUS_MS);
            return;
        }
        // The remembered board is gone, trashed or not the one loaded, so the session is discarded
        // and the catalogue is shown instead.
        editor->abandon_session();
        active_board_id.reset();
        w.open_board_id.clear();
    }
    // Must be set before _refresh_board_catalog, which reads current_nav to choose between trashed
    // and live boards.
    w.current_nav = key;
    if (w.ui_preferences_) w.ui_preferences_->set(QStringLiteral("last_navigation"), key);
    const bool trash = key == nav_key::BOARDS_TRASH;
    if (w.collection_title)
        w.collection_title->setText(trash ? QStringLiteral("灵感板回收站") : QStringLiteral("全部灵感板"));
    w._refresh_board_catalog();
    if (w.board_catalog) w.content_stack->setCurrentWidget(w.board_catalog);
    w._set_asset_details_visible(false);
    // Without a store the count is 0. An empty trash gets its own wording, while an empty live
    // list reads "显示 0 个灵感板".
    const int count = store ? int(store->boards(trash ? QStringLiteral("trash") : QStringLiteral("all")).size()) : 0;
    w._show_status(
        trash && count == 0 ? QStringLiteral("灵感板回收站为空") : QStringLiteral("显示 %1 个灵感板").arg(count),
        VIEW_STATUS_MS);
}

// Ends the editing session and goes back to the list of all boards. The ids and navigation state
// are cleared only after end_session succeeds, so a failed save leaves the user in the editor with
// the board still active.
void BoardLibraryCommands::_return_from_board() {
    BoardWorkspace* editor = w.board_workspace_page_;
    if (!editor) return;
    // Presentation mode is left first, so a failed save below also finds the editor in its normal
    // state.
    if (editor->_presenting) editor->toggle_presentation(false);
    if (!editor->end_session()) {
        const QString error = editor->last_save_error.isEmpty() ? UNKNOWN_SAVE_ERROR : editor->last_save_error;
        warn(QStringLiteral("无法返回全部灵感板"),
             QStringLiteral("当前编辑内容保存失败，已留在编辑界面。\n\n") + error);
        // Makes sure the editor is the visible page, since it still holds the edits that were not
        // saved.
        w.content_stack->setCurrentWidget(editor);
        editor->view->setFocus();
        return;
    }
    active_board_id.reset();
    w.open_board_id.clear();
    w._set_board_editor_mode(false);
    w.current_nav = nav_key::BOARDS_ALL;
    if (w.ui_preferences_) w.ui_preferences_->set(QStringLiteral("last_navigation"), w.current_nav);
    if (QTreeWidgetItem* row = w._find_navigation_item(nav_key::BOARDS_ALL)) {
        // Selecting the row would otherwise emit the tree's selection signals; the view is opened
        // explicitly at the end of this method.
        const QSignalBlocker blocker(w.nav_tree);
        w.nav_tree->setCurrentItem(row);
    }
    _open_board_view(nav_key::BOARDS_ALL, true);
}

// Shows one asset in the library without ending the board session. active_board_id is left set, so
// choosing the list of all boards afterwards resumes this board through _open_board_view.
void BoardLibraryCommands::_locate_board_asset(qint64 asset_id) {
    w._set_board_editor_mode(false);
    w.current_nav = QStringLiteral("all");
    // The board stays loaded, but the header and the tree name the library view now shown, not
    // the board.
    w._restore_navigation_row(w.current_nav);
    if (w.collection_title) w.collection_title->setText(w._navigation_row_label(w.current_nav));
    w._apply_current_view(QList<qint64>{asset_id});
}

// ----- creating ----------------------------------------------------------------------------------

QString BoardLibraryCommands::new_board_dialog(const QList<qint64>& assets_after) {
    Q_UNUSED(assets_after);
    if (!w.board_store_) return {};
    NewBoardDialog dialog(*w.board_store_, &w);
    // The board is created while the dialog is still open. A failure can therefore be shown inside
    // it and the user can try again; the stack-allocated dialog outlives each call because the
    // connection ends with it.
    connect(&dialog, &NewBoardDialog::create_requested, this,
            [this, &dialog](const QVariantMap& values) { _complete_new_board_dialog(&dialog, values); });
    // An empty id stands for both a cancelled dialog and a missing store, and callers test
    // isEmpty() for it.
    if (exec_dialog(dialog) != QDialog::Accepted) return {};
    return dialog.created_board_id();
}

void BoardLibraryCommands::_new_board() {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    const QString created = new_board_dialog({});
    if (!created.isEmpty()) _open_board(created);
}

void BoardLibraryCommands::_complete_new_board_dialog(QDialog* dialog, const QVariantMap& values) {
    // open_created is false because the dialog is still running. _new_board and
    // _new_board_and_add_assets open the board once the dialog has returned its id.
    const std::optional<QString> id = _create_board_from_values(values, false, dialog);
    if (id) {
        if (auto* board_dialog = qobject_cast<NewBoardDialog*>(dialog)) board_dialog->complete(*id);
    }
}

// Creates a board from the dialog's name and template_id and returns its id, or nullopt when
// writing is not allowed or the store throws. error_dialog decides only where a failure is shown.
std::optional<QString> BoardLibraryCommands::_create_board_from_values(const QVariantMap& values, bool open_created,
                                                                       QDialog* error_dialog) {
    if (!w._ensure_writable(WriteScope::BOARD)) return std::nullopt;
    QString id;
    try {
        id = w.board_store_->create_board(values.value(QStringLiteral("name")).toString(),
                                          values.value(QStringLiteral("template_id")).toString());
    } catch (const std::exception& failure) {
        // A null pointer or another kind of dialog makes the cast give null, and the error then
        // goes to a warning box.
        if (auto* board_dialog = qobject_cast<NewBoardDialog*>(error_dialog)) {
            board_dialog->show_create_error(message_of(failure));
        } else {
            warn(QStringLiteral("新建灵感板失败"), message_of(failure));
        }
        return std::nullopt;
    }
    w._populate_navigation();
    if (open_created) _open_board(id);
    return id;
}

void BoardLibraryCommands::_new_board_and_add_assets(const QList<qint64>& asset_ids) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    const QString created = new_board_dialog(asset_ids);
    if (created.isEmpty()) return;
    // Cards are added before opening so that the editor loads them with the board.
    // _add_assets_to_board handles its own errors, so the new board is opened even if adding the
    // cards failed.
    _add_assets_to_board(asset_ids, created);
    _open_board(created);
}

// ----- catalogue actions -------------------------------------------------------------------------

void BoardLibraryCommands::_handle_board_catalog_action(const QString& board_id, const QString& action) {
    // An action name that matches none of these branches has no effect.
    if (action == QLatin1String("toggle_pin"))
        _toggle_board_pin(board_id);
    else if (action == QLatin1String("rename"))
        _rename_board(board_id);
    else if (action == QLatin1String("duplicate"))
        _duplicate_board(board_id);
    else if (action == QLatin1String("trash"))
        _trash_board(board_id);
    else if (action == QLatin1String("restore"))
        _restore_board(board_id);
    else if (action == QLatin1String("delete_permanently"))
        _delete_board_permanently(board_id);
}

// Looks a board up, trashed ones included, which is what lets _restore_board use it. When the
// board is missing, the navigation and catalogue are refreshed too, since the entry the user
// clicked is out of date.
std::optional<QVariantMap> BoardLibraryCommands::_existing_board(const QString& board_id, const QString& title) {
    std::optional<QVariantMap> board = w.board_store_->board(board_id, true);
    if (board) return board;
    warn(title, QStringLiteral("灵感板不存在。"));
    w._populate_navigation();
    w._refresh_board_catalog();
    return std::nullopt;
}

void BoardLibraryCommands::_toggle_board_pin(const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    const std::optional<QVariantMap> board = _existing_board(board_id, QStringLiteral("无法置顶灵感板"));
    if (!board) return;
    try {
        // Flips the stored state: pinned 0 becomes true, pinned 1 becomes false.
        w.board_store_->set_board_pinned(board_id, board->value(QStringLiteral("pinned")).toInt() == 0);
    } catch (const BoardValidationError& failure) {
        // A refusal by the store's validation is shown as information, not as a warning. Other
        // exceptions are not caught here and go up to the caller.
        warn(QStringLiteral("无法置顶灵感板"), failure.message(), QMessageBox::Information);
        return;
    }
    w._populate_navigation();
    w._refresh_board_catalog();
}

void BoardLibraryCommands::_rename_board(const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    const std::optional<QVariantMap> board = _existing_board(board_id, QStringLiteral("重命名灵感板"));
    if (!board) return;
    const std::optional<QString> name = w._ask_command_text(QStringLiteral("重命名灵感板"), QStringLiteral("名称"),
                                                            board->value(QStringLiteral("name")).toString());
    // Cancelling and entering only spaces both leave the name as it was. Otherwise the trimmed
    // text is stored, so "  Spring " becomes "Spring".
    if (!name || name->trimmed().isEmpty()) return;
    w.board_store_->update_board(board_id, {{QStringLiteral("name"), name->trimmed()}});
    // A loaded board is not reloaded after a rename, so its title in the editor has to be updated
    // separately.
    if (w.board_workspace_page_ && w.board_workspace_page_->board_id == board_id)
        w.board_workspace_page_->set_board_title(name->trimmed());
    w._populate_navigation();
    w._refresh_board_catalog();
}

void BoardLibraryCommands::_duplicate_board(const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    QString copy;
    try {
        copy = w.board_store_->duplicate_board(board_id);
    } catch (const std::exception& failure) {
        warn(QStringLiteral("复制失败"), message_of(failure));
        return;
    }
    w._populate_navigation();
    w._refresh_board_catalog();
    // The copy, not the source board, becomes the active one. A failed copy has returned above
    // with the current session untouched.
    _open_board(copy);
}

void BoardLibraryCommands::_trash_board(const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    if (!_existing_board(board_id, QStringLiteral("无法移入回收站"))) return;
    BoardWorkspace* editor = w.board_workspace_page_;
    // Remembered now because active_board_id is reset before the last step, which still needs to
    // know.
    const bool active = active_board_id == board_id;
    // Unsaved edits are written first, so a later restore brings them back with the board. If they
    // cannot be saved, the board is not trashed.
    if (active && editor && !editor->flush()) {
        const QString error = editor->last_save_error.isEmpty() ? UNKNOWN_SAVE_ERROR : editor->last_save_error;
        warn(QStringLiteral("无法移入回收站"), QStringLiteral("灵感板保存失败，未执行删除。\n\n") + error);
        return;
    }
    // The session is given up only after this call: if the store throws, the editor still has the
    // board open.
    w.board_store_->trash_board(board_id);
    if (active) {
        if (editor) editor->abandon_session();
        active_board_id.reset();
        w.open_board_id.clear();
    }
    w._populate_navigation();
    w._refresh_board_catalog();
    if (active) {
        w.current_nav = nav_key::BOARDS_ALL;
        // The trashed board was the active one, so the view moves to the list, with force_catalog
        // set to show the catalogue directly.
        _open_board_view(nav_key::BOARDS_ALL, true);
    }
}

void BoardLibraryCommands::_restore_board(const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    // Works for trashed boards because the lookup includes them. The restored board is listed
    // again but not opened.
    if (!_existing_board(board_id, QStringLiteral("恢复灵感板失败"))) return;
    try {
        w.board_store_->restore_board(board_id);
    } catch (const std::exception& failure) {
        warn(QStringLiteral("恢复灵感板失败"), message_of(failure));
        return;
    }
    w._populate_navigation();
    w._refresh_board_catalog();
    w._show_status(QStringLiteral("灵感板已恢复"), VIEW_STATUS_MS);
}

bool BoardLibraryCommands::_confirm_board_permanent_delete(const QVariantMap& summary) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("彻底删除灵感板"),
                    QStringLiteral("灵感板：%1\n卡片数量：%2\n附件数量：%3\n\n此操作无法撤销")
                        .arg(summary.value(QStringLiteral("name")).toString())
                        .arg(summary.value(QStringLiteral("item_count")).toInt())
                        .arg(summary.value(QStringLiteral("attachment_count")).toInt()),
                    QMessageBox::NoButton, &w);
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    QPushButton* remove = box.addButton(QStringLiteral("彻底删除"), QMessageBox::DestructiveRole);
    // Cancel is the default button, so pressing Enter at once does not delete anything.
    box.setDefaultButton(cancel);
    // True only for a click on the delete button; any other way of ending the box counts as no.
    return w._exec_command_box(box) == remove;
}

void BoardLibraryCommands::_delete_board_permanently(const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    const std::optional<QVariantMap> summary = w.board_store_->board_deletion_summary(board_id);
    // Permanent deletion is limited to boards already in the trash. A live board, or one with no
    // summary, is refused before the user is asked anything.
    if (!summary || summary->value(QStringLiteral("is_deleted")).toInt() == 0) {
        warn(QStringLiteral("无法彻底删除"), QStringLiteral("只有回收站中的灵感板可以彻底删除。"));
        return;
    }
    if (!_confirm_board_permanent_delete(*summary)) return;
    try {
        w.board_store_->delete_board_permanently(board_id);
    } catch (const std::exception& failure) {
        warn(QStringLiteral("彻底删除失败"), message_of(failure), QMessageBox::Critical);
        return;
    }
    // Done only after the deletion succeeded: an editor session still attached to this board is
    // dropped without saving, as there is no longer a board to save to.
    if (active_board_id == board_id) {
        if (w.board_workspace_page_) w.board_workspace_page_->abandon_session();
        active_board_id.reset();
        w.open_board_id.clear();
    }
    w._populate_navigation();
    w._refresh_board_catalog();
    w._show_status(QStringLiteral("灵感板已彻底删除"), DELETED_STATUS_MS);
}

// ----- tree menu ---------------------------------------------------------------------------------

QMenu* BoardLibraryCommands::_build_board_context_menu(QTreeWidgetItem* item) {
    // Gives a menu only for the board root row or the row listing all boards, and null for
    // anything else. The caller has to delete the menu: its parent is the window, which would
    // otherwise keep it until the window itself goes.
    if (!item) return nullptr;
    const QString kind = item->data(0, NAV_KIND_ROLE).toString();
    const QString key = item->data(0, NAV_KEY_ROLE).toString();
    if (kind != nav_kind::BOARD_ROOT && key != nav_key::BOARDS_ALL) return nullptr;
    auto* menu = new QMenu(&w);
    QAction* create = menu->addAction(QStringLiteral("新建灵感板"), this,
                                      [this] { w._guarded(QStringLiteral("new_board"), [this] { _new_board(); }); });
    // Without write permission the entry stays visible but disabled.
    create->setEnabled(w._module_write_allowed(WriteScope::BOARD));
    return menu;
}

void BoardLibraryCommands::_show_board_context_menu(QTreeWidgetItem* item, const QPoint& position) {
    // The unique_ptr frees the menu when this method ends, so repeated right-clicks do not pile up
    // menus under the window. This needs _exec_command_menu to return only after the menu is
    // finished with.
    std::unique_ptr<QMenu> menu(_build_board_context_menu(item));
    if (!menu) return;
    // The position is relative to the tree's viewport, while a menu is placed in screen
    // coordinates.
    w._exec_command_menu(*menu, w.nav_tree->viewport()->mapToGlobal(position));
}

// ----- assets to boards --------------------------------------------------------------------------

void BoardLibraryCommands::_add_assets_to_board(const QList<qint64>& asset_ids, const QString& board_id) {
    if (!w._ensure_writable(WriteScope::BOARD)) return;
    BoardWorkspace* editor = w.board_workspace_page_;
    // Whether the target is loaded in the editor decides two steps: saving its edits before the
    // store is changed and reloading it afterwards.
    const bool open_here = editor && editor->board_id == board_id;
    try {
        // The editor's reload would write its scene over the added cards: its edits go first.
        if (open_here && !editor->flush())
            throw BoardError(editor->last_save_error.isEmpty() ? UNKNOWN_SAVE_ERROR : editor->last_save_error);
        // Counted after the flush, so cards that were just saved are included and the new ones are
        // placed after them.
        const int before = int(w.board_store_->items(board_id).size());
        QVariantList cards;
        for (int i = 0; i < asset_ids.size(); ++i) {
            // Position in a grid of four columns that continues after the existing cards. With 5
            // cards present, the first new one has n = 5: column 1, row 1, so x = 80 + 300 = 380
            // and y = 80 + 205 = 285. Cards of 280 by 180 leave gaps of 20 and 25.
            const int n = before + i;
            const std::optional<QVariantMap> asset = w._resolve_board_asset(asset_ids.at(i));
            QString title = asset ? asset->value(QStringLiteral("name")).toString() : QString();
            // An asset that cannot be resolved, or has no name, still gets a card, under this
            // general title.
            if (title.isEmpty()) title = QStringLiteral("素材图片");
            cards << QVariantMap{{QStringLiteral("item_type"), QStringLiteral("asset_image")},
                                 {QStringLiteral("asset_id"), asset_ids.at(i)},
                                 {QStringLiteral("title"), title},
                                 {QStringLiteral("x"), 80.0 + (n % 4) * 300.0},
                                 {QStringLiteral("y"), 80.0 + (n / 4) * 205.0},
                                 {QStringLiteral("width"), 280.0},
                                 {QStringLiteral("height"), 180.0}};
        }
        w.board_store_->add_items(board_id, cards);
        w.board_store_->update_board(board_id,
                                     {{QStringLiteral("last_opened_at"),
                                       QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))}});
        w._show_status(QStringLiteral("已将 %1 项素材加入灵感板").arg(asset_ids.size()), ADDED_STATUS_MS);
        w._populate_navigation();
        // Calls the editor directly: _open_board would see the board as already loaded and skip
        // the reload, and the new cards would not appear.
        if (open_here) editor->open_board(board_id);
    } catch (const std::exception& failure) {
        warn(QStringLiteral("加入灵感板失败"), message_of(failure));
    }
}

void BoardLibraryCommands::_add_asset_to_board_dialog(qint64 asset_id) {
    if (!w.board_store_) return;
    QList<QVariantMap> boards = w.board_store_->boards(QStringLiteral("all"));
    // Compares updated_at as text, highest first, which is newest first as long as the text sorts
    // like the time, as in yyyy-MM-dd. Equal values keep the store's order.
    std::stable_sort(boards.begin(), boards.end(), [](const QVariantMap& a, const QVariantMap& b) {
        return a.value(QStringLiteral("updated_at")).toString() > b.value(QStringLiteral("updated_at")).toString();
    });
    // With no board to choose from, the asset goes straight to the command that creates one.
    if (boards.isEmpty()) {
        _new_board_and_add_assets({asset_id});
        return;
    }
    QStringList names;
    for (const QVariantMap& board : boards) names << board.value(QStringLiteral("name")).toString();
    const std::optional<int> chosen =
        w._ask_command_item(QStringLiteral("添加到灵感板"), QStringLiteral("目标灵感板"), names, 0);
    // The chosen index refers to names, which was filled in the same order as boards, so it can be
    // used on boards once it is known to be in range.
    if (!chosen || *chosen < 0 || *chosen >= boards.size()) return;
    _add_assets_to_board({asset_id}, boards.at(*chosen).value(QStringLiteral("id")).toString());
}

// Adds up to two submenus, for boards and for workflow. Each appears only when its store exists
// and its own write scope is allowed, so the menu can gain one, both or none.
void BoardLibraryCommands::add_asset_menu_entries(QMenu* menu, const QList<qint64>& asset_ids) {
    if (w.board_store_ && w._module_write_allowed(WriteScope::BOARD)) {
        QMenu* boards_menu = menu->addMenu(QStringLiteral("添加到灵感板"));
        QList<QVariantMap> boards = w.board_store_->boards(QStringLiteral("all"));
        std::stable_sort(boards.begin(), boards.end(), [](const QVariantMap& a, const QVariantMap& b) {
            return a.value(QStringLiteral("updated_at")).toString() > b.value(QStringLiteral("updated_at")).toString();
        });
        for (int i = 0; i < boards.size() && i < ASSET_MENU_BOARDS; ++i) {
            const QString id = boards.at(i).value(QStringLiteral("id")).toString();
            // The ids are captured by value because the action fires after this method has
            // returned. The inner [&] refers to the copies held by this lambda.
            boards_menu->addAction(boards.at(i).value(QStringLiteral("name")).toString(), this, [this, asset_ids, id] {
                w._guarded(QStringLiteral("add_assets_to_board"), [&] { _add_assets_to_board(asset_ids, id); });
            });
        }
        // The separator is left out when no board rows precede it; the entry for a new board is
        // there in either case.
        if (!boards.isEmpty()) boards_menu->addSeparator();
        boards_menu->addAction(QStringLiteral("新建灵感板…"), this, [this, asset_ids] {
            w._guarded(QStringLiteral("new_board_and_add_assets"), [&] { _new_board_and_add_assets(asset_ids); });
        });
    }
    if (w.workflow_store_ && w._module_write_allowed(WriteScope::WORKFLOW)) {
        QMenu* workflow = menu->addMenu(QStringLiteral("设计工作流"));
        workflow->addAction(QStringLiteral("创建待办事项"), this, [this, asset_ids] {
            w._guarded(QStringLiteral("create_workflow_task"), [&] { _create_workflow_task_for_assets(asset_ids); });
        });
        workflow->addAction(QStringLiteral("添加到打板项目"), this, [this, asset_ids] {
            w._guarded(QStringLiteral("add_assets_to_project"), [&] { _add_assets_to_workflow_project(asset_ids); });
        });
        workflow->addAction(QStringLiteral("新建打板项目"), this, [this, asset_ids] {
            w._guarded(QStringLiteral("create_workflow_project"),
                       [&] { _create_workflow_project_for_assets(asset_ids); });
        });
    }
}

// ----- workflow ----------------------------------------------------------------------------------

std::optional<QString> BoardLibraryCommands::_select_workflow_project(const QString& title) {
    DesignWorkflowRepository* store = w.workflow_store_.get();
    if (!store) return std::nullopt;
    const QList<WorkflowRow> projects = store->projects({}, {}, 2000);
    if (projects.isEmpty()) {
        warn(title, QStringLiteral("当前没有可用的打板项目，请先新建项目。"), QMessageBox::Information);
        return std::nullopt;
    }
    QStringList entries;
    // Entries keep the order of projects so that the chosen index leads back to the project's id.
    // Style number "A12" and name "Coat" read "A12  Coat".
    for (const WorkflowRow& project : projects)
        entries << project.value(QStringLiteral("style_number")).toString() + QStringLiteral("  ") +
                       project.value(QStringLiteral("project_name")).toString();
    const std::optional<int> chosen = w._ask_command_item(title, QStringLiteral("款号 / 项目"), entries, 0);
    if (!chosen || *chosen < 0 || *chosen >= projects.size()) return std::nullopt;
    return projects.at(*chosen).value(QStringLiteral("id")).toString();
}

// Asks for the task's details, creates it and links each asset to it. Cancelling returns before
// anything is written.
std::optional<QString> BoardLibraryCommands::_create_workflow_task_for_assets(const QList<qint64>& asset_ids) {
    if (!w._workflow_available_for_write()) return std::nullopt;
    QString title;
    // One asset lends the task its name; any other number gives a title with the count, such as
    // "跟进 3 项素材". A blank result falls back to the general title below.
    if (asset_ids.size() == 1) {
        const std::optional<QVariantMap> asset = w._resolve_board_asset(asset_ids.first());
        title = asset ? asset->value(QStringLiteral("name")).toString() : QString();
    } else {
        title = QStringLiteral("跟进 %1 项素材").arg(asset_ids.size());
    }
    if (title.trimmed().isEmpty()) title = QStringLiteral("素材跟进");
    const std::optional<QVariantMap> values = w._ask_workflow_task(
        {{QStringLiteral("title"), title},
         {QStringLiteral("asset_id"), asset_ids.size() == 1 ? QVariant(asset_ids.first()) : QVariant()}});
    if (!values) return std::nullopt;
    DesignWorkflowRepository* store = w.workflow_store_.get();
    const QString task = store->create_task(*values);
    // add_link takes the task id third and the project id fourth. Here the project is left empty;
    // the project commands leave the task empty instead.
    for (const QString& id : id_texts(asset_ids))
        store->add_link(QStringLiteral("asset"), id, task, {}, QStringLiteral("关联素材"));
    show_workflow_section(QStringLiteral("workflow:tasks"));
    w._populate_navigation();
    w._show_status(QStringLiteral("已创建待办并关联 %1 项素材").arg(asset_ids.size()), ADDED_STATUS_MS);
    return task;
}

std::optional<QString> BoardLibraryCommands::_add_assets_to_workflow_project(const QList<qint64>& asset_ids) {
    if (!w._workflow_available_for_write()) return std::nullopt;
    const std::optional<QString> project = _select_workflow_project(QStringLiteral("添加素材到打板项目"));
    if (!project) return std::nullopt;
    for (const QString& id : id_texts(asset_ids))
        w.workflow_store_->add_link(QStringLiteral("asset"), id, {}, *project, QStringLiteral("参考素材"));
    // The user stays on the current page, so an existing workflow page is only refreshed, whereas
    // creating a task or project switches to its section.
    refresh_workflow_center();
    w._show_status(QStringLiteral("已将 %1 项素材加入打板项目").arg(asset_ids.size()), ADDED_STATUS_MS);
    return project;
}

// The first asset supplies the suggested name, the style number and the main image; the list may
// be empty, as for a board card without an asset, and then general defaults are used. Returns
// nullopt on cancel or failure.
std::optional<QString> BoardLibraryCommands::_create_workflow_project_for_assets(const QList<qint64>& asset_ids) {
    if (!w._workflow_available_for_write()) return std::nullopt;
    DesignWorkflowRepository* store = w.workflow_store_.get();
    const std::optional<QVariantMap> first =
        asset_ids.isEmpty() ? std::nullopt : w._resolve_board_asset(asset_ids.first());
    QString name = first ? first->value(QStringLiteral("name")).toString() : QString();
    if (name.isEmpty()) name = QStringLiteral("新打板项目");
    const QVariant main_asset = asset_ids.isEmpty() ? QVariant() : QVariant(asset_ids.first());
    ProjectDialog dialog(
        store, std::nullopt,
        {{QStringLiteral("project_name"), name},
         {QStringLiteral("style_number"), first ? first->value(QStringLiteral("model_number")).toString() : QString()},
         {QStringLiteral("main_asset_id"), main_asset}},
        &w);
    if (exec_dialog(dialog) != QDialog::Accepted) return std::nullopt;
    QVariantMap values = dialog.values();
    // Written over whatever the dialog returned, so the first asset stays the main one.
    values.insert(QStringLiteral("main_asset_id"), main_asset);
    // take() removes the flag from the map, so create_project receives it only as its separate
    // argument and not among the project's values.
    const bool default_tasks = values.take(QStringLiteral("create_default_tasks")).toBool();
    QString project;
    try {
        project = store->create_project(values, default_tasks);
        // The images can be committed only now because they need the new project's id. An
        // exception from either call leads to the staged images being cleaned up.
        dialog.commit_project_images(project);
    } catch (const std::exception& failure) {
        dialog.cleanup_staged_images();
        warn(QStringLiteral("无法保存"), message_of(failure));
        return std::nullopt;
    }
    // Every asset is linked, including the first one that already serves as main_asset_id.
    for (const QString& id : id_texts(asset_ids))
        store->add_link(QStringLiteral("asset"), id, {}, project, QStringLiteral("项目素材"));
    show_workflow_section(QStringLiteral("workflow:projects"));
    w._populate_navigation();
    return project;
}

void BoardLibraryCommands::_handle_board_workflow_request(const QString& action, const QVariantMap& payload) {
    if (!w._workflow_available_for_write()) return;
    DesignWorkflowRepository* store = w.workflow_store_.get();
    const QString board = payload.value(QStringLiteral("board_id")).toString();
    // Records which card the request came from. It is attached to the board link only, not to the
    // asset link.
    const QVariantMap metadata = {
        {QStringLiteral("board_item_id"), payload.value(QStringLiteral("board_item_id")).toString()}};
    const QVariant asset_value = payload.value(QStringLiteral("asset_id"));
    // A card without an asset may show up as a missing key, a null value or an empty string; all
    // three count as no asset.
    const bool has_asset = asset_value.isValid() && !asset_value.isNull() && !asset_value.toString().isEmpty();
    // Passing through a number gives the link id one form whether the payload held 42 or "42".
    const QString asset = has_asset ? QString::number(asset_value.toLongLong()) : QString();
    if (action == QLatin1String("create_task")) {
        QString title = payload.value(QStringLiteral("title")).toString();
        if (title.isEmpty()) title = QStringLiteral("灵感板跟进");
        const std::optional<QVariantMap> values =
            w._ask_workflow_task({{QStringLiteral("title"), title},
                                  {QStringLiteral("board_id"), board},
                                  {QStringLiteral("asset_id"), has_asset ? asset_value : QVariant()}});
        // A cancelled dialog leaves here, before any link is written and before the refresh at the
        // end.
        if (!values) return;
        const QString task = store->create_task(*values);
        store->add_link(QStringLiteral("board"), board, task, {}, {}, metadata);
        if (has_asset) store->add_link(QStringLiteral("asset"), asset, task);
    } else if (action == QLatin1String("add_to_project")) {
        const std::optional<QString> project = _select_workflow_project(QStringLiteral("灵感板卡片加入打板项目"));
        if (!project) return;
        store->add_link(QStringLiteral("board"), board, {}, *project, {}, metadata);
        if (has_asset) store->add_link(QStringLiteral("asset"), asset, {}, *project);
    } else if (action == QLatin1String("create_project")) {
        // Linking the card's asset is the project command's own step.
        const std::optional<QString> project =
            _create_workflow_project_for_assets(has_asset ? QList<qint64>{asset_value.toLongLong()} : QList<qint64>{});
        // No project means the dialog was cancelled or saving failed, so there is nothing to link
        // the board to.
        if (project) store->add_link(QStringLiteral("board"), board, {}, *project, {}, metadata);
    } else {
        // An unknown action ends here without refreshing the workflow page.
        return;
    }
    refresh_workflow_center();
}

// Wraps the viewer's single asset in a list and uses the same commands as the library menu, so
// permission checks, dialogs and links are identical. Unknown actions are ignored.
void BoardLibraryCommands::_handle_viewer_workflow_request(const QString& action, qint64 asset_id) {
    if (action == QLatin1String("create_task"))
        _create_workflow_task_for_assets({asset_id});
    else if (action == QLatin1String("add_to_project"))
        _add_assets_to_workflow_project({asset_id});
    else if (action == QLatin1String("create_project"))
        _create_workflow_project_for_assets({asset_id});
}

}  // namespace qimu
