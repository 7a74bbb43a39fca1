#include "core/dialog_fit.h"

#include <algorithm>

#include <QDialog>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

namespace qimu {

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
}

}  // namespace qimu
