#include "core/dialog_fit.h"

#include <algorithm>

#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWindow>

namespace qimu {

namespace {

// Before a window is shown its frame is not known: a title bar of the style's height and a thin
// border stand in for it.
QMargins likely_frame(const QWidget* window) {
    const int border = 4;
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    return {border, title + border, border, border};
}

QMargins frame_of(const QWidget* window) {
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

bool in_normal_frame(const QWidget* window) {
    return !(window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
}

// The screen a window is about to appear on: a dialog opens over its parent (placed there only by
// its own show event), another window where it is put; its native window may not know that
// screen yet.
const QScreen* screen_for(const QWidget* window) {
    if (window->parentWidget()) return window->parentWidget()->window()->screen();
    if (const QScreen* screen = QGuiApplication::screenAt(window->geometry().center())) return screen;
    return window->screen();
}

// Shrinks a window not on the screen yet for the frame a window manager commonly adds. Only the
// size: where a window first appears is the window manager's (or, for a dialog, its parent's)
// choice.
void fit_size(QWidget* window, const QScreen* screen) {
    if (!screen) return;
    const QSize size = fit_frame_in(QRect(QPoint(), window->size()), likely_frame(window),
                                    screen->availableGeometry(), window->minimumSize())
                           .size();
    if (size != window->size()) window->resize(size);
}

// Fits the frame once the window is on the screen in a normal frame and the frame is known, then
// goes away. A window that first shows full screen (the image viewer) is fitted when it leaves it.
class FrameKeeper : public QObject {
public:
    explicit FrameKeeper(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
        if (window->windowHandle()) window->windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        QWindow* handle = window_->windowHandle();
        if (watched == window_) {
            if (event->type() == QEvent::Show) {
                // Perhaps on another screen than the one it was sized for.
                if (handle) handle->installEventFilter(this);
                if (in_normal_frame(window_)) fit_size(window_, screen_for(window_));
            } else if (event->type() == QEvent::WindowStateChange && in_normal_frame(window_) &&
                       window_->isVisible()) {
                // Back from full screen: the frame may come without a new exposure.
                QTimer::singleShot(0, this, [this] {
                    if (in_normal_frame(window_) && window_->isVisible()) finish();
                });
            }
        } else if (handle && watched == handle && event->type() == QEvent::Expose && handle->isExposed() &&
                   in_normal_frame(window_)) {
            finish();
        }
        return false;
    }

private:
    void finish() {
        if (done_) return;
        done_ = true;
        fit();
        window_->removeEventFilter(this);
        if (window_->windowHandle()) window_->windowHandle()->removeEventFilter(this);
        deleteLater();
    }

    void fit() {
        const QScreen* screen = window_->screen();
        if (!screen) return;
        const QRect fitted =
            fit_frame_in(window_->geometry(), frame_of(window_), screen->availableGeometry(), window_->minimumSize());
        if (fitted != window_->geometry()) window_->setGeometry(fitted);
    }

    QWidget* window_;
    bool done_ = false;
};

}  // namespace

QRect fit_frame_in(const QRect& inside, const QMargins& frame, const QRect& available, const QSize& minimum) {
    const QSize room(available.width() - frame.left() - frame.right(),
                     available.height() - frame.top() - frame.bottom());
    const QSize size = inside.size().boundedTo(room).expandedTo(minimum);
    QRect outer(inside.topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    if (outer.right() > available.right()) outer.moveRight(available.right());
    if (outer.bottom() > available.bottom()) outer.moveBottom(available.bottom());
    if (outer.left() < available.left()) outer.moveLeft(available.left());
    if (outer.top() < available.top()) outer.moveTop(available.top());
    return {outer.topLeft() + QPoint(frame.left(), frame.top()), size};
}

void keep_frame_on_screen(QWidget* window) {
    if (in_normal_frame(window)) fit_size(window, screen_for(window));
    if (!window->findChild<FrameKeeper*>(QString(), Qt::FindDirectChildrenOnly)) new FrameKeeper(window);
}

void fit_window_to_screen(QWidget* window, const QSize& size) {
    window->resize(size.expandedTo(window->minimumSize()));
    keep_frame_on_screen(window);
}

void fit_dialog_height(QDialog* dialog, QScrollArea* scroll, int most) {
    QWidget* form = scroll->widget();
    if (!form || !dialog->layout()) return;
    dialog->ensurePolished();
    dialog->layout()->activate();
    // What the dialog needs beside the scroll area, plus the form at its own height; a scroll
    // area's own hint is capped at a few hundred pixels whatever it holds.
    const int beside = dialog->layout()->sizeHint().height() - scroll->sizeHint().height();
    const int frame = 2 * scroll->frameWidth();
    // Room for a sideways scroll bar too, which a wide field may bring up.
    const int sideways = scroll->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
                             ? 0
                             : scroll->horizontalScrollBar()->sizeHint().height();
    int needed = beside + frame + sideways + form->sizeHint().height();
    if (most > 0) needed = std::min(needed, most);
    QWidget* anchor = dialog->parentWidget() ? dialog->parentWidget() : dialog;
    if (const QScreen* screen = anchor->screen()) {
        // Leave room for the title bar the window manager adds.
        const int title = dialog->style()->pixelMetric(QStyle::PM_TitleBarHeight);
        needed = std::min(needed, screen->availableGeometry().height() - title - 8);
    }
    // A dialog not sized yet would take its size hint when shown; keep that width.
    const int width = dialog->testAttribute(Qt::WA_Resized) ? dialog->width() : dialog->sizeHint().width();
    dialog->resize(width, std::max(needed, dialog->minimumHeight()));
    // The title bar the window manager draws may be taller than the style's.
    keep_frame_on_screen(dialog);
}

}  // namespace qimu
