#pragma once

namespace qimu {

// A paste into a text editor (QPlainTextEdit, QTextEdit) that the clipboard cannot serve does
// nothing, in every field alike. The editors of the Qt we build on take the first of the clipboard's formats
// without looking whether there is one, and the clipboard of the desktop offers none when its
// owner did not answer in time or refused the request: a slow program holding the clipboard
// made Ctrl+V crash the whole program. The guard asks the clipboard first (Qt keeps the answer
// for the paste that follows) and lets the paste through only when there is something to paste.
//
// Installed on the application once; later calls do nothing.
void install_paste_guard();

}  // namespace qimu
