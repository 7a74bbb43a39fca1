#pragma once

#include <optional>

#include <QClipboard>
#include <QString>

namespace qimu {

// A paste into a text editor (QPlainTextEdit, QTextEdit) that the clipboard cannot serve does
// nothing, in every field alike. The editors of the Qt we build on take the first of the clipboard's formats
// without looking whether there is one, and the clipboard of the desktop offers none when its
// owner did not answer in time or refused the request: a slow program holding the clipboard
// made Ctrl+V crash the whole program. The guard reads the clipboard first (read_clipboard: Qt
// keeps the list of formats for the paste that follows) and lets the paste through only when there
// is something to paste and, where that is text, its holder answered for the text.
//
// A one-line field (QLineEdit) keeps one line: text pasted into it (Ctrl+V, Shift+Insert, the
// middle button, the 粘贴 of its context menu) or dropped on it goes in with every line break
// turned into a blank, as one undoable edit, instead of the breaks being stored and the rest
// hidden behind the first line. Every way of pasting reads the clipboard once and gives the same
// text.
//
// Every paste reads the clipboard once (see read_clipboard_text), the context menu of a text
// field included: it is built on the read made when it opens, and its 粘贴 pastes what that read
// gave. A spin box's menu is built the same way, with the spin box's own entries.
//
// Installed on the application once; later calls do nothing.
void install_paste_guard();

// An editor whose paste takes what the clipboard holds through read_clipboard alone (its
// insertFromMimeData never asks the data it is handed) sets this property to true. Its pastes then
// reach it whatever the clipboard holds, so that it can say what the paste found, a holder that did
// not answer included; its own read is the one the paste made, and asks nobody again.
inline constexpr char READS_CLIPBOARD_ITSELF[] = "qimuReadsClipboardItself";

// The text of the clipboard or the selection for one paste, read once (see read_clipboard): the
// program holding it is asked which formats it has, then for the text. nullopt when there is
// nothing to paste: an empty clipboard, or a holder that did not answer in time (one wait, logged).
// Empty when it has no text.
std::optional<QString> read_clipboard_text(QClipboard::Mode mode);

// The text with every line break (CR LF, LF, CR, and the Unicode line and paragraph separators)
// turned into one blank: what a one-line field holds.
QString one_line_text(const QString& text);

}  // namespace qimu
