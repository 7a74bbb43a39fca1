#include "app/main_window.h"

// Commands whose modules have not joined the window yet. Each runs under the window's guard, so
// a module filling one in keeps the same error reporting; until then they leave everything as it is.

namespace qimu {

void QimuWindow::_open_board(const QString& /*board_id*/) {
    _guarded(QStringLiteral("open_board"), [] {});
}
void QimuWindow::_show_board_context_menu(QTreeWidgetItem* /*item*/, const QPoint& /*position*/) {
    _guarded(QStringLiteral("show_board_context_menu"), [] {});
}

}  // namespace qimu
