// The falling-blocks game's window, opened from the navigation tree beside the main window.

#include "app/main_window.h"
#include "games/blocks_game_window.h"
#include "library/ui_preferences.h"

namespace qimu {

void QimuWindow::_open_game_window() {
    if (game_window_) {
        if (game_window_->isMinimized()) game_window_->showNormal();
        game_window_->show();
        game_window_->raise();
        game_window_->activateWindow();
        return;
    }
    // Top-level and without a parent, so it keeps its own place in the task bar; the pointer
    // forgets it once it is deleted on close.
    auto* window = new BlocksGameWindow(ui_preferences_);
    game_window_ = window;
    // A window torn down without its close sequence still takes the game with it.
    connect(this, &QObject::destroyed, window, &QWidget::close);
    // The new window's frame is not known before it is shown; the window manager gives it the
    // same decoration as this one, so its frame is estimated from ours.
    const QRect own_frame = frameGeometry(), own = geometry();
    const QMargins decoration(own.left() - own_frame.left(), own.top() - own_frame.top(),
                              own_frame.right() - own.right(), own_frame.bottom() - own.bottom());
    QRect frame = QRect(QPoint(0, 0), window->size()).marginsAdded(decoration);
    frame.moveCenter(own_frame.center());
    window->move(frame.topLeft());
    window->show();
    window->raise();
    window->activateWindow();
}

void QimuWindow::_close_game_window() {
    if (game_window_) game_window_->close();
}

}  // namespace qimu
