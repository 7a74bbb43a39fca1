#pragma once

class QDialog;
class QScrollArea;

namespace qimu {

// Gives a dialog whose form sits in `scroll` the height that shows the whole form at its natural
// row heights, at most `most` px (when above 0) and never taller than the screen's free height:
// a short form opens without empty space below it, a long one scrolls.
void fit_dialog_height(QDialog* dialog, QScrollArea* scroll, int most = 0);

}  // namespace qimu
