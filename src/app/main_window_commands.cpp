#include "app/main_window.h"

// Commands whose modules have not joined the window yet. Each runs under the window's guard, so
// a module filling one in keeps the same error reporting; until then they leave everything as it is.

namespace qimu {

void QimuWindow::_navigate_back() {
    _guarded(QStringLiteral("navigate_back"), [] {});
}
void QimuWindow::_navigate_forward() {
    _guarded(QStringLiteral("navigate_forward"), [] {});
}
void QimuWindow::_import_images() {
    _guarded(QStringLiteral("import_images"), [] {});
}
void QimuWindow::_open_visual_search() {
    _guarded(QStringLiteral("open_visual_search"), [] {});
}
void QimuWindow::_save_details() {
    _guarded(QStringLiteral("save_details"), [] {});
}
void QimuWindow::_queue_autosave() {
    _guarded(QStringLiteral("queue_autosave"), [] {});
}
void QimuWindow::_save_discrete_detail_change() {
    _guarded(QStringLiteral("save_discrete_detail_change"), [] {});
}
void QimuWindow::_open_preview(qint64) {
    _guarded(QStringLiteral("open_preview"), [] {});
}
void QimuWindow::_show_asset_context_menu() {
    _guarded(QStringLiteral("show_asset_context_menu"), [] {});
}
void QimuWindow::_import_external_into_current(const QStringList&) {
    _guarded(QStringLiteral("import_external_into_current"), [] {});
}
void QimuWindow::_import_library_overwrite() {
    _guarded(QStringLiteral("import_library_overwrite"), [] {});
}
void QimuWindow::_backup_database() {
    _guarded(QStringLiteral("backup_database"), [] {});
}
void QimuWindow::_show_backup_restore() {
    _guarded(QStringLiteral("show_backup_restore"), [] {});
}
void QimuWindow::_configure_screenshot_hotkey() {
    _guarded(QStringLiteral("configure_screenshot_hotkey"), [] {});
}
void QimuWindow::_paste_images() {
    _guarded(QStringLiteral("paste_images"), [] {});
}
void QimuWindow::_select_all_visible_assets() {
    _guarded(QStringLiteral("select_all_visible_assets"), [] {});
}
void QimuWindow::_copy_selected_assets_to_clipboard() {
    _guarded(QStringLiteral("copy_selected_assets_to_clipboard"), [] {});
}
void QimuWindow::_trash_selected_assets_from_shortcut() {
    _guarded(QStringLiteral("trash_selected_assets_from_shortcut"), [] {});
}
void QimuWindow::_export_selected_assets_from_shortcut() {
    _guarded(QStringLiteral("export_selected_assets_from_shortcut"), [] {});
}
void QimuWindow::_clear_asset_selection() {
    _guarded(QStringLiteral("clear_asset_selection"), [] {});
}
void QimuWindow::_save_capture_draft() {
    _guarded(QStringLiteral("save_capture_draft"), [] {});
}
void QimuWindow::_cancel_capture_draft() {
    _guarded(QStringLiteral("cancel_capture_draft"), [] {});
}
void QimuWindow::_show_global_quick_search() {
    _guarded(QStringLiteral("show_global_quick_search"), [] {});
}
void QimuWindow::_show_folder_context_menu() {
    _guarded(QStringLiteral("show_folder_context_menu"), [] {});
}
void QimuWindow::_move_folder_from_drop() {
    _guarded(QStringLiteral("move_folder_from_drop"), [] {});
}
void QimuWindow::_reorder_bookmark_group_from_drop() {
    _guarded(QStringLiteral("reorder_bookmark_group_from_drop"), [] {});
}
void QimuWindow::_reorder_bookmark_from_drop() {
    _guarded(QStringLiteral("reorder_bookmark_from_drop"), [] {});
}
void QimuWindow::_assign_assets_from_drop() {
    _guarded(QStringLiteral("assign_assets_from_drop"), [] {});
}
void QimuWindow::_import_files_into_folder() {
    _guarded(QStringLiteral("import_files_into_folder"), [] {});
}
void QimuWindow::_move_file_category_from_drop() {
    _guarded(QStringLiteral("move_file_category_from_drop"), [] {});
}
void QimuWindow::_move_managed_files_from_drop() {
    _guarded(QStringLiteral("move_managed_files_from_drop"), [] {});
}
void QimuWindow::_import_files_into_file_library() {
    _guarded(QStringLiteral("import_files_into_file_library"), [] {});
}

}  // namespace qimu
