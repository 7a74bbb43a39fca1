/*
 * Turns shortcuts, menu picks and drops into changes of the asset library and the file library.
 * Ids come from the grid or the tree, the small dialog functions at the top ask for names and
 * confirmation, library_ or file_library_ makes the change, and the views are then reloaded.
 * current_nav ties the commands together: restoring and permanent deletion act only while it names
 * the trash, and deleting the folder or category on show moves it to the uncategorized place. Tree
 * rows are looked up by id after a rebuild, so no row pointer is carried across one.
 */
#include <algorithm>

#include <QAbstractButton>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidgetItem>

#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "core/error.h"
#include "core/logging.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "platform/user_folders.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"
#include "views/image_preview_dialog.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

// What the user does to the selected assets, to the asset folders and to the file-library
// categories. Each command passes its module's write guard first and calls one store operation,
// so a refusal leaves the stores exactly as they were.

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// Formats ids for the log: 3 and 7 give "[3, 7]", and an empty list gives "[]".
QString ids_text(const QList<qint64>& ids) {
    QStringList parts;
    for (qint64 id : ids) parts << QString::number(id);
    return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(", ")));
}

QString error_text(const std::exception& failure) { return error_message(failure); }

}  // namespace

// ----- hooks ------------------------------------------------------------------------------------

QAbstractButton* QimuWindow::_exec_command_box(QMessageBox& box) {
    // The clicked button is known only once exec has returned, and it can be null. It belongs to
    // the box, so the caller may use the pointer only while its box lives.
    box.exec();
    return box.clickedButton();
}

// A cancelled dialog gives an empty optional, whereas accepting an empty field gives an empty
// string. The text comes back untrimmed, and the callers hand it to the stores that way.
std::optional<QString> QimuWindow::_ask_command_text(const QString& title, const QString& label, const QString& text) {
    bool ok = false;
    const QString value = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &ok);
    if (!ok) return std::nullopt;
    return value;
}

// Cancelling gives an empty list, which the import commands take as nothing to do.
QStringList QimuWindow::_ask_open_file_names(const QString& title, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileNames(this, title, folder, filter);
}

void QimuWindow::_exec_command_menu(QMenu& menu, const QPoint& global_position) { menu.exec(global_position); }

void QimuWindow::_exec_preview_dialog(ImagePreviewDialog& dialog) { dialog.exec_fullscreen(); }

QMessageBox::StandardButton QimuWindow::_ask_command_question(const QString& title, const QString& text,
                                                              QMessageBox::StandardButton default_button) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(default_button);
    QAbstractButton* clicked = _exec_command_box(box);
    // A box closed without a button counts as NoButton. Callers go on only when the answer equals
    // Yes, so this ends the command just as No does.
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

void QimuWindow::_show_command_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    _exec_command_box(box);
}

// Opens each ancestor first, because a row under a collapsed parent would be selected but out of
// sight. A null item is ignored, so callers can pass the result of a lookup by id without checking
// it.
void QimuWindow::_select_navigation_item(QTreeWidgetItem* item) {
    if (!nav_tree || !item) return;
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent()) parent->setExpanded(true);
    nav_tree->setCurrentItem(item);
    nav_tree->scrollToItem(item);
}

// ----- selection and keys -----------------------------------------------------------------------

QList<qint64> QimuWindow::_selected_asset_ids_in_visible_order() const {
    if (!grid) return {};
    // The grid holds the visible records in their order, so its index is the visible position.
    QList<std::pair<qsizetype, qint64>> positioned;
    for (qint64 id : grid->selected_ids()) {
        // An id the grid does not hold has a negative index and is dropped here, so the result can
        // be shorter than the grid's selection.
        const qsizetype position = grid->asset_index(id);
        if (position >= 0) positioned.append({position, id});
    }
    // Pairs compare by position first, so this gives the display order: id 9 at position 2 and id
    // 4 at position 0 come out as 4, 9.
    std::sort(positioned.begin(), positioned.end());
    QList<qint64> ordered;
    ordered.reserve(positioned.size());
    for (const auto& [position, id] : std::as_const(positioned)) ordered << id;
    return ordered;
}

void QimuWindow::_select_all_visible_assets() {
    _guarded(QStringLiteral("select_all_visible_assets"), [this] {
        if (_ai_workspace_owns_asset_shortcuts() || !grid) return;
        // Has to run before visible_ids is read, so that selecting everything also takes in the
        // records this call completes.
        _complete_first_records();
        grid->set_selected_ids(visible_ids, true);
    });
}

void QimuWindow::_clear_asset_selection() {
    _guarded(QStringLiteral("clear_asset_selection"), [this] {
        if (_ai_workspace_owns_asset_shortcuts() || !grid) return;
        grid->clear_selection();
    });
}

void QimuWindow::_trash_selected_assets_from_shortcut() {
    _guarded(QStringLiteral("trash_selected_assets_from_shortcut"), [this] {
        if (_ai_workspace_owns_asset_shortcuts()) return;
        // Checked ahead of the selection, so where writing is refused the command ends here and
        // does not go on to ask for a selection.
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        const QList<qint64> ids = _selected_asset_ids_in_visible_order();
        if (ids.isEmpty()) {
            _show_status(QStringLiteral("请先选择素材"), 4000);
            return;
        }
        // The confirmation below does not look at the current view itself, so assets already in
        // the trash have to be stopped here. The context menu avoids the case by offering other
        // entries in the trash.
        if (current_nav == nav_key::TRASH) {
            _show_status(QStringLiteral("所选素材已在回收站中"), 4000);
            return;
        }
        _confirm_move_assets_to_trash(ids);
    });
}

void QimuWindow::_export_selected_assets_from_shortcut() {
    _guarded(QStringLiteral("export_selected_assets_from_shortcut"), [this] {
        if (_ai_workspace_owns_asset_shortcuts()) return;
        // No write permission is asked for at this point, unlike in the trash shortcut, so a
        // read-only window can still start an export.
        const QList<qint64> ids = _selected_asset_ids_in_visible_order();
        if (ids.isEmpty()) {
            _show_status(QStringLiteral("请先选择素材"), 4000);
            return;
        }
        _export_asset_images_from_menu(ids);
    });
}

// The menu and the shortcut hand their ids to the export commands, which keep only loaded assets.
void QimuWindow::_export_asset_images_from_menu(const QList<qint64>& asset_ids) { _export_assets(asset_ids); }

void QimuWindow::_export_asset_data_from_menu(const QList<qint64>& asset_ids) { _export_asset_data(asset_ids); }

void QimuWindow::_copy_asset_images_from_menu() { _copy_selected_assets_to_clipboard(); }

// ----- context menu -----------------------------------------------------------------------------

QMenu* QimuWindow::_build_asset_context_menu(const QList<qint64>& asset_ids, std::optional<qint64> clicked_asset_id) {
    Q_UNUSED(clicked_asset_id);
    // Restore, permanent delete and copy are called without ids and work on the selection, so
    // their labels count the selection and fall back to asset_ids only when nothing is selected.
    // Three selected assets give "恢复所选 3 项", a single one just "恢复".
    const QList<qint64> selected = _selected_asset_ids_in_visible_order();
    const int n = selected.isEmpty() ? static_cast<int>(asset_ids.size()) : static_cast<int>(selected.size());
    const bool library_writable = _module_write_allowed(WriteScope::LIBRARY);

    // Until release() the menu is held here, so the early null return deletes it at once and does
    // not leave it behind as a child of the window. The caller owns a menu that is returned.
    auto menu = std::make_unique<QMenu>(this);
    if (current_nav == nav_key::TRASH) {
        // Both trash entries change the library, so without write permission there is nothing to
        // offer and the caller shows no menu.
        if (!library_writable) return nullptr;
        menu->addAction(n == 1 ? QStringLiteral("恢复") : QStringLiteral("恢复所选 %1 项").arg(n), this,
                        [this] { _restore_selection(); });
        QAction* remove = menu->addAction(
            n == 1 ? QStringLiteral("彻底删除") : QStringLiteral("彻底删除所选 %1 项").arg(n), this,
            [this] { _delete_selection_forever(); });
        remove->setProperty("danger", true);
        return menu.release();
    }

    if (library_writable) {
        // The ids are captured by value because the action fires after this function has returned,
        // when the caller's list may no longer exist.
        menu->addAction(QStringLiteral("移入回收站"), this,
                        [this, asset_ids] { _confirm_move_assets_to_trash(asset_ids); });
    }
    if (board_commands) board_commands->add_asset_menu_entries(menu.get(), asset_ids);
    // Batch editing needs two or more assets and the similarity search exactly one, so a menu
    // holds at most one of these two entries.
    if (library_writable && asset_ids.size() > 1) {
        menu->addAction(QStringLiteral("批量修改元数据…"), this, [this, asset_ids] {
            _guarded(QStringLiteral("open_batch_metadata"), [&] { _open_batch_metadata(asset_ids); });
        });
    }
    if (asset_ids.size() == 1) {
        menu->addAction(QStringLiteral("查找相似素材"), this,
                        [this, id = asset_ids.first()] { _open_visual_search(id); });
    }
    // The export and copy entries are added whatever the write permission, since they take assets
    // out and leave the library as it is.
    menu->addAction(QStringLiteral("导出图片"), this, [this, asset_ids] { _export_asset_images_from_menu(asset_ids); });
    menu->addAction(QStringLiteral("导出资料（JSON）"), this,
                    [this, asset_ids] { _export_asset_data_from_menu(asset_ids); });
    menu->addAction(n == 1 ? QStringLiteral("复制图片") : QStringLiteral("复制图片（%1 张）").arg(n), this,
                    [this] { _copy_asset_images_from_menu(); });
    return menu.release();
}

void QimuWindow::_show_asset_context_menu(const QList<qint64>& asset_ids, qint64 clicked_asset_id,
                                          const QPoint& global_position) {
    _guarded(QStringLiteral("show_asset_context_menu"), [&] {
        // Ids without a loaded record are left out before the menu is built, so its actions get
        // only assets the window knows. If none remain, no menu opens.
        QList<qint64> loaded;
        for (qint64 id : asset_ids) {
            if (records_by_id.contains(id)) loaded << id;
        }
        if (loaded.isEmpty()) return;
        // Takes ownership of the released menu. The menu runs modally below, so a chosen action
        // has already been carried out when the pointer deletes it.
        std::unique_ptr<QMenu> menu(_build_asset_context_menu(loaded, clicked_asset_id));
        if (!menu || menu->actions().isEmpty()) return;
        apply_menu_theme(menu.get(), LIGHT_COLORS);
        _exec_command_menu(*menu, global_position);
    });
}

// ----- trash, restore, permanent delete ---------------------------------------------------------

void QimuWindow::_confirm_move_assets_to_trash(const QList<qint64>& asset_ids) {
    _guarded(QStringLiteral("confirm_move_assets_to_trash"), [&] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        QList<qint64> ids = asset_ids;
        // unique() removes only neighbouring duplicates, so the ids are sorted first: 5, 2, 5
        // becomes 2, 5, 5 and then 2, 5. The question and the status line therefore count 2 assets
        // and not 3.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (ids.isEmpty()) return;
        const int n = static_cast<int>(ids.size());
        // No is the default button, so a stray Enter leaves the assets where they are.
        const auto answer = _ask_command_question(
            QStringLiteral("移入回收站"),
            QStringLiteral("确定将选中的 %1 项素材移入回收站吗？\n\n原图、缩略图、资料和文件夹关系都会保留，可在回收站中恢复。")
                .arg(n),
            QMessageBox::No);
        if (answer != QMessageBox::Yes) return;
        // Any std::exception is logged with the ids and shown with the log path, while the folder
        // commands below catch only LibraryError. Returning from the handler skips the reload, so
        // the view and its selection stay as they were.
        try {
            library_->move_to_trash(ids);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Failed to move assets to trash: %1").arg(ids_text(ids)),
                               failure);
            _show_command_box(QMessageBox::Warning, QStringLiteral("移入回收站失败"),
                              QStringLiteral("%1\n\n日志：%2").arg(error_text(failure), log_path));
            return;
        }
        // The empty list carries no selection over into the reloaded view, since the moved assets
        // are no longer part of it.
        refresh_library({});
        // This is the number of distinct ids asked for, not a count reported by the store.
        _show_status(QStringLiteral("已将 %1 项素材移入回收站").arg(n), 6000);
    });
}

void QimuWindow::_restore_selection() {
    _guarded(QStringLiteral("restore_selection"), [this] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        // Outside the trash the selection consists of assets that are not deleted, so the command
        // ends before reading it.
        if (current_nav != nav_key::TRASH) return;
        // The selection is read when the command runs and not when the menu was built, and ids the
        // grid no longer holds are left out.
        const QList<qint64> ids = _selected_asset_ids_in_visible_order();
        if (ids.isEmpty()) return;
        try {
            library_->restore(ids);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error,
                               QStringLiteral("Failed to restore assets from trash: %1").arg(ids_text(ids)), failure);
            _show_command_box(QMessageBox::Warning, QStringLiteral("恢复失败"),
                              QStringLiteral("%1\n\n日志：%2").arg(error_text(failure), log_path));
            return;
        }
        refresh_library({});
        _show_status(QStringLiteral("已恢复 %1 项").arg(ids.size()), 5000);
    });
}

void QimuWindow::_delete_selection_forever() {
    _guarded(QStringLiteral("delete_selection_forever"), [this] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        // Keeps permanent deletion to the trash view: a call made from another view ends here,
        // before any question is asked.
        if (current_nav != nav_key::TRASH) return;
        const QList<qint64> ids = _selected_asset_ids_in_visible_order();
        // The empty check comes first, so the question is never put for zero assets.
        if (ids.isEmpty() || !_confirm_permanent_delete(static_cast<int>(ids.size()))) return;
        try {
            library_->delete_forever(ids);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error,
                               QStringLiteral("Failed to permanently delete assets: %1").arg(ids_text(ids)), failure);
            // The text says that nothing was deleted, which relies on delete_forever removing
            // either the whole list or nothing before it throws.
            _show_command_box(QMessageBox::Warning, QStringLiteral("彻底删除失败"),
                              QStringLiteral("未删除任何素材。\n%1\n\n日志：%2").arg(error_text(failure), log_path));
            return;
        }
        refresh_library({});
        _show_status(QStringLiteral("已彻底删除 %1 项").arg(ids.size()), 5000);
    });
}

// Asks before assets are deleted for good and returns true only for the delete button. One asset
// gets a wording of its own; for more, the count stands both in the text and on the button, so 4
// gives "彻底删除 4 项".
bool QimuWindow::_confirm_permanent_delete(int selected_count) {
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("彻底删除素材"));
    QString button_text;
    if (selected_count == 1) {
        box.setText(QStringLiteral("确定要永久删除这项素材吗？\n此操作无法撤销，原图和缩略图也将被删除。"));
        button_text = QStringLiteral("彻底删除");
    } else {
        box.setText(QStringLiteral("确定要永久删除所选的 %1 项素材吗？\n此操作无法撤销，相关原图和缩略图也将被删除。")
                        .arg(selected_count));
        button_text = QStringLiteral("彻底删除 %1 项").arg(selected_count);
    }
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    QPushButton* remove = box.addButton(button_text, QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("dangerButton"));
    // Cancel is both the default and the escape button, so Enter, Esc and closing the box all keep
    // the assets. Deleting takes a deliberate choice of the other button.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    // Comparing pointers also covers a null result, which counts as not confirmed.
    return _exec_command_box(box) == remove;
}

// ----- viewer -----------------------------------------------------------------------------------

void QimuWindow::_open_preview(qint64 item_id) {
    _guarded(QStringLiteral("open_preview"), [&] {
        // The viewer pages through every visible asset.
        _complete_first_records();
        auto contains = [item_id](const QList<AssetRecord>& list) {
            return std::any_of(list.cbegin(), list.cend(),
                               [item_id](const AssetRecord& record) { return record.id() == item_id; });
        };
        // The viewer pages through the visible records if the asset is among them. An asset
        // missing there but present in records opens over that list instead, and an id found in
        // neither opens nothing.
        QList<AssetRecord> shown;
        if (contains(visible_records)) {
            shown = visible_records;
        } else if (contains(records)) {
            shown = records;
        } else {
            return;
        }
        // The board and workflow hand-overs join the viewer with their pages; until then it
        // offers them disabled.
        ImagePreviewDialog dialog(
            shown, item_id, this,
            [this](qint64 asset_id) {
                _guarded(QStringLiteral("add_asset_to_board"), [&] { _add_asset_to_board_dialog(asset_id); });
            },
            [this](const QString& action, qint64 asset_id) {
                _guarded(QStringLiteral("viewer_workflow_request"), [&] {
                    // Without board_commands the request is dropped.
                    if (board_commands) board_commands->_handle_viewer_workflow_request(action, asset_id);
                });
            },
            _module_write_allowed(WriteScope::BOARD), workflow_store_ && _module_write_allowed(WriteScope::WORKFLOW),
            library_->thumb_dir);
        dialog.set_data_folder(data_root);
        // The dialog lives on the stack, so it has to run modally here; the callbacks above are
        // called while this line is still running.
        _exec_preview_dialog(dialog);
    });
}

// ----- folders ----------------------------------------------------------------------------------

void QimuWindow::_create_folder(std::optional<qint64> parent_id) {
    _guarded(QStringLiteral("create_folder"), [&] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        const auto name = _ask_command_text(parent_id ? QStringLiteral("新建子文件夹") : QStringLiteral("新建文件夹"),
                                            QStringLiteral("文件夹名称："));
        if (!name) return;
        qint64 folder_id = 0;
        try {
            // The store gets the name as typed. If it refuses with a LibraryError, the message is
            // shown and the command ends before the draft, the navigation or the preferences are
            // touched.
            folder_id = library_->create_folder(*name, parent_id);
        } catch (const LibraryError& refusal) {
            _show_command_box(QMessageBox::Information, APP_NAME, refusal.message());
            return;
        }
        // The store was given the raw text, so the labels trim it themselves: " A " is shown as
        // "A".
        const QString trimmed = name->trimmed();
        // With a capture draft open, the new folder becomes the draft's target and the current
        // view stays where it is. Otherwise the window moves to the folder and remembers it as the
        // last place visited.
        if (capture_draft) {
            capture_target_folder_id = folder_id;
            if (details) details->set_draft_folder(trimmed);
            if (collection_count) collection_count->setText(QStringLiteral("目标：") + trimmed);
        } else {
            current_nav = nav_key::FOLDER_PREFIX + QString::number(folder_id);
            ui_preferences_->set(QStringLiteral("last_navigation"), current_nav);
        }
        // The current place is set before this reload so that the reload already works with it,
        // and the row is looked up afterwards because the tree has none for the new folder until
        // then.
        refresh_library();
        _select_navigation_item(_folder_items.value(folder_id));
        _show_status(QStringLiteral("已创建文件夹：%1").arg(trimmed), 5000);
    });
}

void QimuWindow::_rename_folder(qint64 folder_id) {
    _guarded(QStringLiteral("rename_folder"), [&] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        // A folder that is gone by now ends the command quietly, before a name is asked for. Its
        // present name fills the input field.
        const auto folder = library_->folder(folder_id);
        if (!folder) return;
        const auto name = _ask_command_text(QStringLiteral("重命名文件夹"), QStringLiteral("文件夹名称："),
                                            folder->value(QStringLiteral("name")).toString());
        if (!name) return;
        try {
            library_->rename_folder(folder_id, *name);
        } catch (const LibraryError& refusal) {
            _show_command_box(QMessageBox::Information, APP_NAME, refusal.message());
            return;
        }
        // Renaming does not change which assets are shown, so the selection is handed over and can
        // survive the reload.
        refresh_library(_selected_asset_ids_in_visible_order());
        _show_status(QStringLiteral("文件夹已重命名为：%1").arg(name->trimmed()), 5000);
    });
}

void QimuWindow::_delete_folder(qint64 folder_id) {
    _guarded(QStringLiteral("delete_folder"), [&] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        const auto folder = library_->folder(folder_id);
        if (!folder) return;
        // Read before the deletion, because the subtree can no longer be looked up afterwards. The
        // ids are needed below to tell whether the folder on show has gone.
        const QList<qint64> collected = library_->descendant_folder_ids(folder_id, true);
        const FolderDeleteImpact impact = library_->folder_delete_impact(folder_id);
        QString text = QStringLiteral("确定删除文件夹“%1”及其子文件夹吗？").arg(folder->value(QStringLiteral("name")).toString());
        // The line with the counts is left out only when both are zero; one asset and no subfolder
        // is enough to show it.
        if (impact.folder_count != 0 || impact.asset_count != 0) {
            text += QStringLiteral("\n其中包含 %1 个子文件夹、%2 项素材。").arg(impact.folder_count).arg(impact.asset_count);
        }
        text += QStringLiteral("\n\n只会删除分类关系；原始图片不会删除，无其他归属的素材将进入“未分类”。");
        if (_ask_command_question(QStringLiteral("删除文件夹"), text, QMessageBox::No) != QMessageBox::Yes) return;
        try {
            library_->delete_folder(folder_id);
        } catch (const LibraryError& refusal) {
            _show_command_box(QMessageBox::Warning, APP_NAME, refusal.message());
            return;
        }
        // The current view may be the deleted folder or one below it. If folder 3 is deleted with
        // its child 8 while 8 is on show, the match at 8 moves the window to the uncategorized
        // assets and stores that place. Only one id can match, so the loop stops there.
        for (qint64 id : collected) {
            if (current_nav == nav_key::FOLDER_PREFIX + QString::number(id)) {
                current_nav = nav_key::UNCATEGORIZED;
                ui_preferences_->set(QStringLiteral("last_navigation"), current_nav);
                break;
            }
        }
        refresh_library({});
        _show_status(QStringLiteral("文件夹已删除；原始图片保持不变"), 5000);
    });
}

void QimuWindow::_show_folder_content(qint64 folder_id) {
    _guarded(QStringLiteral("show_folder_content"), [&] {
        // A folder without a row in the tree is ignored.
        QTreeWidgetItem* item = _folder_items.value(folder_id);
        if (!item) return;
        _select_navigation_item(item);
        // Selecting the row is not relied on to open the folder; this call does it for the row
        // that is now current.
        _handle_navigation();
    });
}

void QimuWindow::_move_folder_from_drop(qint64 folder_id, std::optional<qint64> parent_id, int new_index) {
    _guarded(QStringLiteral("move_folder_from_drop"), [&] {
        // The drop may already have moved the row on screen, so a refused write, a LibraryError
        // and a success all rebuild the tree, which then shows the stored order again.
        if (!_ensure_writable(WriteScope::LIBRARY)) {
            _populate_navigation();
            return;
        }
        try {
            library_->move_folder(folder_id, parent_id, new_index);
        } catch (const LibraryError& refusal) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法移动文件夹"), refusal.message());
            _populate_navigation();
            return;
        }
        _populate_navigation();
        // Looked up after the rebuild, since the row from before may no longer exist.
        _select_navigation_item(_folder_items.value(folder_id));
        _show_status(QStringLiteral("文件夹顺序和层级已保存"), 5000);
    });
}

void QimuWindow::_assign_assets_from_drop(const QList<qint64>& asset_ids, qint64 folder_id) {
    _guarded(QStringLiteral("assign_assets_from_drop"), [&] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        int added = 0;
        try {
            // The store returns how many links are new, which can be fewer than the assets
            // dropped: with 5 dropped and 2 already in the folder, the status reports 5 assets and
            // 3 new links.
            added = library_->assign_assets_to_folder(asset_ids, folder_id);
        } catch (const LibraryError& refusal) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法归类素材"), refusal.message());
            return;
        }
        // The selection is kept, because adding an asset to a folder does not take it out of the
        // current view.
        refresh_library(grid ? grid->selected_ids() : QList<qint64>{});
        _show_status(QStringLiteral("已将 %1 项素材加入文件夹（新增 %2 条归属）").arg(asset_ids.size()).arg(added), 5000);
    });
}

// ----- file-library categories ------------------------------------------------------------------

QMenu* QimuWindow::_build_file_library_context_menu(QTreeWidgetItem* item) {
    if (!item) return nullptr;
    const QString kind = item->data(0, NAV_KIND_ROLE).toString();
    const bool writable = _module_write_allowed(WriteScope::FILE_LIBRARY);
    auto menu = std::make_unique<QMenu>(this);
    // Entries that change the file library stay visible but disabled without write permission,
    // whereas the asset menu leaves such entries out.
    auto add = [&](const QString& text, std::function<void()> action) {
        QAction* entry = menu->addAction(text, this, std::move(action));
        entry->setEnabled(writable);
        return entry;
    };
    if (kind == nav_kind::FILE_LIBRARY_ROOT || kind == nav_kind::FILE_LIBRARY_VIEW) {
        add(QStringLiteral("新建一级分类"), [this] { _create_file_category(); });
        add(QStringLiteral("导入文件"), [this] { _choose_import_into_file_library(); });
        return menu.release();
    }
    // Other kinds of row have no menu here; null tells the caller to show nothing.
    if (kind != nav_kind::FILE_LIBRARY_CATEGORY) return nullptr;
    // The actions keep the id and not the row, as a rebuild of the tree may delete the row.
    const QString id = item->data(0, FILE_CATEGORY_ID_ROLE).toString();
    add(QStringLiteral("新建子分类"), [this, id] { _create_file_category(id); });
    add(QStringLiteral("重命名分类"), [this, id] { _rename_file_category(id); });
    add(QStringLiteral("删除分类"), [this, id] { _delete_file_category(id); });
    add(QStringLiteral("导入文件到此分类"), [this, id] { _choose_import_into_file_category(id); });
    menu->addSeparator();
    const QString key = item->data(0, NAV_KEY_ROLE).toString();
    // A row without children may still carry a stored open state; it only ever offers "展开".
    const bool has_children = item->childCount() > 0;
    // Opening and closing a row changes nothing in the store, so this entry bypasses add() and its
    // write check. The row is looked up again by its key when the action fires.
    QAction* toggle = menu->addAction(has_children && item->isExpanded() ? QStringLiteral("收起") : QStringLiteral("展开"), this,
                                      [this, key] {
                                          if (QTreeWidgetItem* target = _find_navigation_item(key)) {
                                              target->setExpanded(!target->isExpanded());
                                          }
                                      });
    toggle->setEnabled(has_children);
    return menu.release();
}

void QimuWindow::_show_file_library_context_menu(QTreeWidgetItem* item, const QPoint& position) {
    _guarded(QStringLiteral("show_file_library_context_menu"), [&] {
        std::unique_ptr<QMenu> menu(_build_file_library_context_menu(item));
        if (!menu) return;
        apply_menu_theme(menu.get(), LIGHT_COLORS);
        // The position is relative to the tree's viewport and the menu needs screen coordinates;
        // without a tree it is used unchanged.
        _exec_command_menu(*menu, nav_tree ? nav_tree->viewport()->mapToGlobal(position) : position);
    });
}

void QimuWindow::_create_file_category(const QString& parent_id) {
    _guarded(QStringLiteral("create_file_category"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        const auto name = _ask_command_text(QStringLiteral("新建文件分类"), QStringLiteral("分类名称"));
        if (!name) return;
        QString category_id;
        try {
            category_id = file_library_->create_category(*name, parent_id);
        } catch (const FileLibraryError& failure) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法新建分类"), failure.message());
            return;
        }
        // The page's category list and the tree are separate views of the store, so both are
        // reloaded. The new category's row can be found only after the tree has been rebuilt.
        if (file_library_page_) file_library_page_->reload_categories();
        _populate_navigation();
        _select_navigation_item(_file_category_items.value(category_id));
    });
}

void QimuWindow::_rename_file_category(const QString& category_id) {
    _guarded(QStringLiteral("rename_file_category"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        // The category is searched for in the full list by id. If it is no longer there, the
        // command ends without a dialog.
        std::optional<QVariantMap> category;
        for (const QVariantMap& row : file_library_->categories()) {
            if (row.value(QStringLiteral("id")).toString() == category_id) category = row;
        }
        if (!category) return;
        const auto name = _ask_command_text(QStringLiteral("重命名文件分类"), QStringLiteral("分类名称"),
                                            category->value(QStringLiteral("name")).toString());
        if (!name) return;
        try {
            file_library_->rename_category(category_id, *name);
        } catch (const FileLibraryError& failure) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法重命名分类"), failure.message());
            return;
        }
        if (file_library_page_) file_library_page_->reload_categories();
        _populate_navigation();
        // The category shown under its row's name keeps being named as its row is now.
        if (file_library_page_ && current_nav == nav_key::FILE_CATEGORY_PREFIX + category_id &&
            file_library_page_->current_view() == QStringLiteral("category") &&
            file_library_page_->current_category_id() == category_id) {
            // The label is read from the tree, so this has to follow the rebuild above, or the
            // page would keep the old name.
            file_library_page_->set_title(_navigation_row_label(current_nav));
            _show_file_library_heading();
        }
    });
}

void QimuWindow::_delete_file_category(const QString& category_id) {
    _guarded(QStringLiteral("delete_file_category"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        try {
            // Inside the try block, so a failure to read the usage is shown in the same box as a
            // failure to delete.
            const CategoryUsage usage = file_library_->category_usage(category_id);
            // An empty category goes without a question; a single file or subcategory is enough to
            // ask.
            if (usage.files != 0 || usage.children != 0) {
                const QString text =
                    QStringLiteral("此分类包含 %1 个文件和 %2 个子分类。\n删除分类后，文件会保留并移到“未分类”；子分类也会删除。是否继续？")
                        .arg(usage.files)
                        .arg(usage.children);
                if (_ask_command_question(QStringLiteral("删除文件分类"), text, QMessageBox::No) != QMessageBox::Yes) {
                    return;
                }
            }
            file_library_->delete_category(category_id, true);
        } catch (const FileLibraryError& failure) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法删除分类"), failure.message());
            return;
        }
        const bool shown = current_nav == nav_key::FILE_CATEGORY_PREFIX + category_id;
        // Moved off the deleted category before the tree is rebuilt, so that the rebuild does not
        // work with a key that has lost its row.
        if (shown) current_nav = nav_key::FILES_UNCATEGORIZED;
        if (file_library_page_) file_library_page_->reload_categories();
        _populate_navigation();
        // The page lists, names and counts the place that took the deleted category's, where the
        // moved files now are.
        if (shown && content_stack && file_library_page && content_stack->currentWidget() == file_library_page) {
            // Only needed if the deleted category was the current place and the page is in front;
            // otherwise the page is not brought up.
            _open_file_library_page(current_nav);
        }
    });
}

void QimuWindow::_choose_import_into_file_category(const QString& category_id) {
    _guarded(QStringLiteral("choose_import_into_file_category"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        const QStringList paths = _ask_open_file_names(QStringLiteral("导入文件"),
                                                       platform::dialog_start_folder(platform::UserFolder::documents),
                                                       QStringLiteral("所有文件 (*.*)"));
        // A cancelled dialog ends here, so the page is not built for nothing.
        if (!paths.isEmpty()) _import_paths_into_file_library(paths, category_id);
    });
}

void QimuWindow::_choose_import_into_file_library() {
    _guarded(QStringLiteral("choose_import_into_file_library"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        const QStringList paths = _ask_open_file_names(QStringLiteral("导入文件"),
                                                       platform::dialog_start_folder(platform::UserFolder::documents),
                                                       QStringLiteral("所有文件 (*.*)"));
        if (paths.isEmpty()) return;
        // The page may not exist yet, so it is built before the pointer is tested. The paths go to
        // it without a category, unlike in the import into a chosen category.
        _build_file_library_page();
        if (file_library_page_) file_library_page_->import_paths(paths);
    });
}

void QimuWindow::_import_paths_into_file_library(const QStringList& paths, const QString& category_id) {
    // The page imports, reports its failures and tells the tree through its signals.
    _build_file_library_page();
    // Building can leave the pointer empty, and the import is then dropped.
    if (!file_library_page_) return;
    // An empty id means that no category was chosen, and the page is told so with nullopt instead
    // of an empty string.
    file_library_page_->import_paths(paths, category_id.isEmpty() ? std::nullopt : std::optional<QString>(category_id));
}

void QimuWindow::_move_file_category_from_drop(const QString& category_id, const std::optional<QString>& parent_id,
                                               int new_index) {
    _guarded(QStringLiteral("move_file_category_from_drop"), [&] {
        // As with asset folders, the tree is rebuilt even when nothing was stored, so a row moved
        // by the drop goes back to its stored place.
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) {
            _populate_navigation();
            return;
        }
        try {
            // The store takes a plain string, so a drop without a parent is passed as an empty id,
            // the same form in which an import helper above receives a missing category.
            file_library_->move_category(category_id, parent_id.value_or(QString()), new_index);
        } catch (const FileLibraryError& failure) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法移动分类"), failure.message());
            _populate_navigation();
            return;
        }
        if (file_library_page_) file_library_page_->reload_categories();
        _populate_navigation();
        _select_navigation_item(_file_category_items.value(category_id));
        _show_status(QStringLiteral("文件分类顺序和层级已保存"), 5000);
    });
}

void QimuWindow::_move_managed_files_from_drop(const QStringList& item_ids, const QString& category_id) {
    _guarded(QStringLiteral("move_managed_files_from_drop"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        try {
            file_library_->move_files(item_ids, category_id);
        } catch (const FileLibraryError& failure) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法移动文件"), failure.message());
            return;
        }
        // Moving files leaves the set of categories as it was, so refreshing the page and the
        // file-library rows is enough, and the tree is not populated again.
        if (file_library_page_) file_library_page_->refresh();
        _refresh_file_library_navigation();
        _show_status(QStringLiteral("已移动 %1 个文件").arg(item_ids.size()), 5000);
    });
}

void QimuWindow::_import_files_into_file_library(const QStringList& paths, const std::optional<QString>& category_id) {
    _guarded(QStringLiteral("import_files_into_file_library"), [&] {
        if (!_ensure_writable(WriteScope::FILE_LIBRARY)) return;
        // A category given by the caller wins, even an empty one. Only when none is given does the
        // category on show become the target: the prefix followed by "c7" yields "c7", and any
        // other place leaves the target empty.
        QString target = category_id.value_or(QString());
        if (!category_id && current_nav.startsWith(nav_key::FILE_CATEGORY_PREFIX)) {
            target = current_nav.mid(nav_key::FILE_CATEGORY_PREFIX.size());
        }
        _import_paths_into_file_library(paths, target);
    });
}

}  // namespace qimu
