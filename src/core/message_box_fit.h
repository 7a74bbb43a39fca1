#pragma once

#include <QString>

class QFontMetrics;

namespace qimu {

// Every message box of the program fits its screen with its buttons in view, however many
// items its text lists (warnings, names, failures): a text taller than the screen's free height
// keeps its first lines, then "……另有 N 项" for the lines left out, then its last line (the
// question the buttons answer); the whole text goes to the box's details, which scroll. A line
// that alone is taller than the room is cut with "…". Boxes with rich text are left as they are.
//
// Installed on the application once; later calls do nothing.
void install_message_box_fit();

// The plain `text` shortened as above so that, set in `metrics` and wrapped at `width` px, it
// is at most `height` px tall; the text itself when it fits.
QString message_text_within(const QString& text, const QFontMetrics& metrics, int width, int height);

}  // namespace qimu
