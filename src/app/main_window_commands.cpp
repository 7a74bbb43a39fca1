#include "app/main_window.h"

// Commands whose modules have not joined the window yet. Each runs under the window's guard, so
// a module filling one in keeps the same error reporting; until then they leave everything as it is.

namespace qimu {

void QimuWindow::_open_visual_search() {
    _guarded(QStringLiteral("open_visual_search"), [] {});
}
void QimuWindow::_configure_screenshot_hotkey() {
    _guarded(QStringLiteral("configure_screenshot_hotkey"), [] {});
}
void QimuWindow::_show_global_quick_search() {
    _guarded(QStringLiteral("show_global_quick_search"), [] {});
}
void QimuWindow::_show_board_context_menu(QTreeWidgetItem* /*item*/, const QPoint& /*position*/) {
    _guarded(QStringLiteral("show_board_context_menu"), [] {});
}

}  // namespace qimu
