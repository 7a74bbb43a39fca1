/*
 * Both overloads compare through one helper that trims both sides, so texts differing only in
 * outer whitespace count as equal and leave the editor untouched.
 */
#include "core/reload_text.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace qimu {

namespace {

bool same_text(const QString& shown, const QString& stored) { return shown.trimmed() == stored.trimmed(); }

}  // namespace

bool reload_text(QLineEdit* edit, const QString& stored) {
    if (same_text(edit->text(), stored)) return false;
    edit->setText(stored);
    return true;
}

bool reload_text(QPlainTextEdit* edit, const QString& stored) {
    if (same_text(edit->toPlainText(), stored)) return false;
    edit->setPlainText(stored);
    return true;
}

}  // namespace qimu
