#pragma once

class QLineEdit;
class QPlainTextEdit;
class QString;

namespace qimu {

// A form shows its record again after it saved it, and with it the texts just typed. An editor
// that already holds the stored text keeps its own: rewriting it would move the caret to one end,
// drop the selection, the scroll position and the undo history, and take away blanks typed at the
// ends, which the stores trim. Only a text that differs, a change made elsewhere, is put in.
// Returns whether the editor's text was replaced.
bool reload_text(QLineEdit* edit, const QString& stored);
bool reload_text(QPlainTextEdit* edit, const QString& stored);

}  // namespace qimu
