#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>

class QDialog;
class QScrollArea;
class QWidget;

namespace qimu {

// The inside geometry that puts a window's whole frame (the inside plus the `frame` the window
// manager draws around it) on the free area `available` of its screen: a frame larger than the
// area shrinks the inside, never below `minimum`, and a frame reaching past an edge moves in. A
// window that cannot fit keeps its title bar in view.
QRect fit_frame_in(const QRect& inside, const QMargins& frame, const QRect& available, const QSize& minimum);

// Keeps a top-level window's frame on its screen: before it is shown, by shrinking it for the
// frame a window manager commonly adds, and when it is first shown, by fitting the frame it got.
// A window first shown full screen or maximized is fitted when it first appears in a normal frame.
void keep_frame_on_screen(QWidget* window);

// Opens a top-level window at `size` where its screen's free area has room for that and the
// frame, else as large as the area allows (never below the window's minimum), wholly on the
// screen it appears on. Call it after the window's minimum size is set.
void fit_window_to_screen(QWidget* window, const QSize& size);

// Gives a dialog whose form sits in `scroll` the height that shows the whole form at its natural
// row heights, at most `most` px (when above 0) and never taller than the screen's free height:
// a short form opens without empty space below it, a long one scrolls.
void fit_dialog_height(QDialog* dialog, QScrollArea* scroll, int most = 0);

}  // namespace qimu
