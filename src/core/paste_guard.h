#pragma once

#include <optional>

#include <QClipboard>
#include <QString>

namespace qimu {

// A paste into a text editor (QPlainTextEdit, QTextEdit) that the clipboard cannot serve does
// nothing, in every field alike. The editors of the Qt we build on take the first of the clipboard's formats
// without looking whether there is one, and the clipboard of the desktop offers none when its
// owner did not answer in time or refused the request: a slow program holding the clipboard
// made Ctrl+V crash the whole program. The guard asks the clipboard first (Qt keeps the answer
// for the paste that follows) and lets the paste through only when there is something to paste.
//
// A one-line field (QLineEdit) keeps one line: text pasted into it (Ctrl+V, Shift+Insert, the
// middle button, the 粘贴 of its context menu) or dropped on it goes in with every line break
// turned into a blank, as one undoable edit, instead of the breaks being stored and the rest
// hidden behind the first line. Every way of pasting reads the clipboard once and gives the same
// text.
//
// Every paste reads the clipboard once (see read_clipboard_text), the context menu of a text
// field included: it is built on the read made when it opens, and its 粘贴 pastes what that read
// gave.
//
// Installed on the application once; later calls do nothing.
void install_paste_guard();

// The text of the clipboard or the selection for one paste, read once: the program holding it is
// asked which formats it has, then for the text. When that program does not answer in time (the
// desktop's clipboard wait, once) or offers nothing, the read gives up with a log line: nullopt.
// Empty when it has no text.
std::optional<QString> read_clipboard_text(QClipboard::Mode mode);

// The text with every line break (CR LF, LF, CR, and the Unicode line and paragraph separators)
// turned into one blank: what a one-line field holds.
QString one_line_text(const QString& text);

}  // namespace qimu
