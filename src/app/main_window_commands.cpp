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
void QimuWindow::_filter_navigation_changed() {
    _guarded(QStringLiteral("filter_navigation_changed"), [] {});
}
void QimuWindow::_reset_filters() {
    _guarded(QStringLiteral("reset_filters"), [] {});
}
void QimuWindow::_switch_to_management_mode() {
    _guarded(QStringLiteral("switch_to_management_mode"), [] {});
}
void QimuWindow::_switch_to_gallery_mode() {
    _guarded(QStringLiteral("switch_to_gallery_mode"), [] {});
}
void QimuWindow::_switch_management_view(int) {
    _guarded(QStringLiteral("switch_management_view"), [] {});
}
void QimuWindow::_open_visual_search() {
    _guarded(QStringLiteral("open_visual_search"), [] {});
}
void QimuWindow::_search_navigation_changed() {
    _guarded(QStringLiteral("search_navigation_changed"), [] {});
}
void QimuWindow::_view_changed(int) {
    _guarded(QStringLiteral("view_changed"), [] {});
}
void QimuWindow::_restore_view_preferences() {
    _guarded(QStringLiteral("restore_view_preferences"), [] {});
}
void QimuWindow::_handle_grid_selection() {
    _guarded(QStringLiteral("handle_grid_selection"), [] {});
}
void QimuWindow::_handle_list_selection() {
    _guarded(QStringLiteral("handle_list_selection"), [] {});
}
void QimuWindow::_gallery_effect_changed(int) {
    _guarded(QStringLiteral("gallery_effect_changed"), [] {});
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
void QimuWindow::_save_capture_draft() {
    _guarded(QStringLiteral("save_capture_draft"), [] {});
}
void QimuWindow::_cancel_capture_draft() {
    _guarded(QStringLiteral("cancel_capture_draft"), [] {});
}
void QimuWindow::_show_global_quick_search() {
    _guarded(QStringLiteral("show_global_quick_search"), [] {});
}
void QimuWindow::_handle_navigation() {
    _guarded(QStringLiteral("handle_navigation"), [] {});
}
void QimuWindow::_navigation_item_clicked() {
    _guarded(QStringLiteral("navigation_item_clicked"), [] {});
}
void QimuWindow::_navigation_item_double_clicked() {
    _guarded(QStringLiteral("navigation_item_double_clicked"), [] {});
}
void QimuWindow::_show_folder_context_menu() {
    _guarded(QStringLiteral("show_folder_context_menu"), [] {});
}
void QimuWindow::_reorder_bookmark_group_from_drop() {
    _guarded(QStringLiteral("reorder_bookmark_group_from_drop"), [] {});
}
void QimuWindow::_reorder_bookmark_from_drop() {
    _guarded(QStringLiteral("reorder_bookmark_from_drop"), [] {});
}

}  // namespace qimu
