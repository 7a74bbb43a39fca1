#include "core/paste_guard.h"

#include <functional>
#include <optional>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStyleHints>
#include <QTextDocument>
#include <QTextEdit>

#include "core/clipboard_snapshot.h"

namespace qimu {

namespace {

// Whether `widget` is a text editor that would paste: editable text, not a read-only view.
bool pastes(const QObject* widget) {
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) return !rich->isReadOnly();
    return false;
}

const QRegularExpression& line_breaks() {
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    return breaks;
}

bool has_line_break(const QString& text) { return text.contains(line_breaks()); }

// The one-line field a paste or drop would go into; null for any other widget.
QLineEdit* one_line_target(QObject* widget) {
    auto* line = qobject_cast<QLineEdit*>(widget);
    return line && !line->isReadOnly() && line->isEnabled() ? line : nullptr;
}

// The field merges insertions that follow each other into one undo step, typing and an insert
// alike; its own paste stands apart from what comes before and after it. Moving the caret is
// what closes a step, so the caret steps aside and back, the selection kept.
void close_undo_step(QLineEdit* line) {
    if (line->text().isEmpty()) return;
    const QSignalBlocker quiet(line);
    const int caret = line->cursorPosition();
    const int start = line->selectionStart();
    const int length = line->selectionLength();
    line->setCursorPosition(caret > 0 ? caret - 1 : caret + 1);
    line->setCursorPosition(caret);
    if (length <= 0) return;
    if (caret == start) {
        line->setSelection(start + length, -length);
    } else {
        line->setSelection(start, length);
    }
}

// Whether an editor's own paste may go ahead: the clipboard has something, and where that is text,
// its holder answered for the text. The editor asks the toolkit again, which then finds the formats
// already read and a holder that answers; a holder that did not answer here is never asked again by
// this paste.
bool editor_may_paste(const QObject* editor, QClipboard::Mode mode) {
    if (editor->property(READS_CLIPBOARD_ITSELF).toBool()) return true;
    const ClipboardSnapshot clipboard = read_clipboard(mode);
    if (clipboard.state() != ClipboardSnapshot::State::Content) return false;
    if (clipboard.has_text()) clipboard.text();
    return clipboard.answered();
}

// Puts `text` into the field the way its own paste would, read once by the caller: in place of
// the selection, every line break a blank, as one undoable edit that reports itself as the
// user's. Nothing to paste and nothing selected leaves the field as it was.
void paste_one_line(QLineEdit* line, const QString& text) {
    if (text.isEmpty() && !line->hasSelectedText()) return;
    close_undo_step(line);
    line->insert(one_line_text(text));
    close_undo_step(line);
}

// The context menu of a one-line field built elsewhere (a spin box builds its own from its
// field's) pastes through the field's own paste, which keeps line breaks and reads the clipboard
// anew; its entry is given the same paste as the keys.
void take_over_menu_paste(QMenu* menu) {
    auto* line = qobject_cast<QLineEdit*>(menu->parent());
    if (!line || menu->objectName() != QLatin1String("qt_edit_menu")) return;
    const QString paste_text = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
        if (action->text().section(QLatin1Char('\t'), 0, 0) != paste_text) continue;
        if (!QObject::disconnect(action, &QAction::triggered, line, nullptr)) return;
        QObject::connect(action, &QAction::triggered, line, [line] {
            if (QLineEdit* target = one_line_target(line)) {
                if (const std::optional<QString> text = read_clipboard_text(QClipboard::Clipboard))
                    paste_one_line(target, *text);
            }
        });
        return;
    }
}

bool has_default_menu(const QWidget* widget) { return widget->contextMenuPolicy() == Qt::DefaultContextMenu; }

// The editable text editor whose menu a context menu event on `watched` (the editor or its
// viewport) opens; null for any other widget.
QWidget* editor_with_menu(QObject* watched) {
    if (!watched->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(watched);
    if (pastes(widget)) return has_default_menu(widget) ? widget : nullptr;
    QWidget* parent = widget->parentWidget();
    if (!parent || !pastes(parent) || static_cast<QAbstractScrollArea*>(parent)->viewport() != widget) return nullptr;
    return has_default_menu(parent) ? parent : nullptr;
}

// What an editing menu offers and does for one field.
struct EditMenu {
    bool undo = false;
    bool redo = false;
    bool selection = false;
    bool paste = false;
    bool any_text = false;
    std::function<void()> do_undo, do_redo, do_cut, do_copy, do_paste, do_delete, do_select_all;
    QString select_all_label = QLineEdit::tr("Select All");
    // Entries of the field's own after the editing ones.
    std::function<void(QMenu*)> add_more;
};

// One entry of an editing menu, with its key where the desktop shows keys in context menus.
void add_entry(QMenu* menu, QWidget* field, const QString& text, QKeySequence::StandardKey key, bool enabled,
               const std::function<void()>& run) {
    QString label = text;
    if (key != QKeySequence::UnknownKey && QGuiApplication::styleHints()->showShortcutsInContextMenus())
        label += QLatin1Char('\t') + QKeySequence(key).toString(QKeySequence::NativeText);
    QAction* action = menu->addAction(label);
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, field, run);
}

// The editing menu of a text field, as the toolkit's own (its entries, words and keys) but built
// on one clipboard read made when it opens: the toolkit's own asks the clipboard again for every
// format it could paste, and a clipboard owner that does not answer held the window for each.
void open_edit_menu(QWidget* field, const EditMenu& entries, const QPoint& at) {
    auto* menu = new QMenu(field);
    menu->setObjectName(QStringLiteral("qimu_edit_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    add_entry(menu, field, QLineEdit::tr("&Undo"), QKeySequence::Undo, entries.undo, entries.do_undo);
    add_entry(menu, field, QLineEdit::tr("&Redo"), QKeySequence::Redo, entries.redo, entries.do_redo);
    menu->addSeparator();
    add_entry(menu, field, QLineEdit::tr("Cu&t"), QKeySequence::Cut, entries.selection, entries.do_cut);
    add_entry(menu, field, QLineEdit::tr("&Copy"), QKeySequence::Copy, entries.selection, entries.do_copy);
    add_entry(menu, field, QLineEdit::tr("&Paste"), QKeySequence::Paste, entries.paste, entries.do_paste);
    add_entry(menu, field, QLineEdit::tr("Delete"), QKeySequence::UnknownKey, entries.selection, entries.do_delete);
    menu->addSeparator();
    add_entry(menu, field, entries.select_all_label, QKeySequence::SelectAll, entries.any_text, entries.do_select_all);
    if (entries.add_more) entries.add_more(menu);
    menu->popup(at);
}

EditMenu one_line_entries(QLineEdit* line) {
    const std::optional<QString> text = read_clipboard_text(QClipboard::Clipboard);
    EditMenu entries;
    entries.undo = line->isUndoAvailable();
    entries.redo = line->isRedoAvailable();
    // A password field gives nothing away.
    entries.selection = line->hasSelectedText() && line->echoMode() == QLineEdit::Normal;
    entries.paste = text && !text->isEmpty();
    entries.any_text = !line->text().isEmpty();
    entries.do_undo = [line] { line->undo(); };
    entries.do_redo = [line] { line->redo(); };
    entries.do_cut = [line] { line->cut(); };
    entries.do_copy = [line] { line->copy(); };
    // The text read when the menu opened: choosing 粘贴 does not ask the clipboard again.
    entries.do_paste = [line, pasted = text.value_or(QString())] {
        if (QLineEdit* target = one_line_target(line)) paste_one_line(target, pasted);
    };
    entries.do_delete = [line] { line->del(); };
    entries.do_select_all = [line] { line->selectAll(); };
    return entries;
}

void open_one_line_menu(QLineEdit* line, const QPoint& at) { open_edit_menu(line, one_line_entries(line), at); }

// Which steps a spin box can take, as its own menu asks it.
struct SpinBoxSteps : QAbstractSpinBox {
    using QAbstractSpinBox::stepEnabled;
};

// A spin box's menu: its field's entries with the spin box's own select-all and its two steps, as
// the toolkit's, but built on the one clipboard read made when it opens. The toolkit's own asks the
// clipboard three times over for its text, a wait each when its holder does not answer.
void open_spin_box_menu(QAbstractSpinBox* spin, QLineEdit* line, const QPoint& at) {
    EditMenu entries = one_line_entries(line);
    entries.select_all_label = QAbstractSpinBox::tr("&Select All");
    entries.any_text = true;
    entries.do_select_all = [spin] { spin->selectAll(); };
    entries.add_more = [spin](QMenu* menu) {
        menu->addSeparator();
        const QAbstractSpinBox::StepEnabled steps = (spin->*(&SpinBoxSteps::stepEnabled))();
        add_entry(menu, spin, QAbstractSpinBox::tr("&Step up"), QKeySequence::UnknownKey,
                  steps.testFlag(QAbstractSpinBox::StepUpEnabled), [spin] { spin->stepBy(1); });
        add_entry(menu, spin, QAbstractSpinBox::tr("Step &down"), QKeySequence::UnknownKey,
                  steps.testFlag(QAbstractSpinBox::StepDownEnabled), [spin] { spin->stepBy(-1); });
    };
    open_edit_menu(spin, entries, at);
}

template <typename Editor>
void open_editor_menu(Editor* editor, const QPoint& at) {
    // The formats are read once here; the paste then takes the data without asking again which
    // formats there are.
    const ClipboardSnapshot clipboard = read_clipboard(QClipboard::Clipboard);
    EditMenu entries;
    entries.undo = editor->isUndoRedoEnabled() && editor->document()->isUndoAvailable();
    entries.redo = editor->isUndoRedoEnabled() && editor->document()->isRedoAvailable();
    entries.selection = editor->textCursor().hasSelection();
    entries.paste = clipboard.has_text() || clipboard.has_format(QStringLiteral("text/html"));
    entries.any_text = !editor->document()->isEmpty();
    entries.do_undo = [editor] { editor->undo(); };
    entries.do_redo = [editor] { editor->redo(); };
    entries.do_cut = [editor] { editor->cut(); };
    entries.do_copy = [editor] { editor->copy(); };
    entries.do_paste = [editor] {
        if (editor_may_paste(editor, QClipboard::Clipboard)) editor->paste();
    };
    entries.do_delete = [editor] { editor->textCursor().removeSelectedText(); };
    entries.do_select_all = [editor] { editor->selectAll(); };
    open_edit_menu(editor, entries, at);
}

// Opens the editing menu of the field a context menu event is for; false where the field keeps
// its own.
bool open_menu_for(QObject* watched, const QContextMenuEvent* event) {
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(watched)) {
        // A read-only field's menu pastes nothing and so reads nothing: the toolkit's serves.
        QLineEdit* line = one_line_target(spin->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly));
        if (!line || !has_default_menu(spin)) return false;
        open_spin_box_menu(spin, line, event->globalPos());
        return true;
    }
    if (QLineEdit* line = one_line_target(watched)) {
        if (!has_default_menu(line)) return false;
        open_one_line_menu(line, event->globalPos());
        return true;
    }
    QWidget* editor = editor_with_menu(watched);
    if (!editor) return false;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(editor)) {
        open_editor_menu(plain, event->globalPos());
    } else {
        open_editor_menu(qobject_cast<QTextEdit*>(editor), event->globalPos());
    }
    return true;
}

class PasteGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress: {
                // Ctrl+V and Shift+Insert reach the editor itself. A one-line field is given the
                // text read here, so that the clipboard is asked once.
                if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) return false;
                if (QLineEdit* line = one_line_target(watched)) {
                    if (const std::optional<QString> text = read_clipboard_text(QClipboard::Clipboard))
                        paste_one_line(line, *text);
                    event->accept();
                    return true;
                }
                if (!pastes(watched)) return false;
                return refuse_unless_served(watched, QClipboard::Clipboard, event);
            }
            case QEvent::MouseButtonRelease: {
                // The middle button pastes the selection where the desktop has one; the editor's
                // viewport gets the click.
                if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton) return false;
                if (!QGuiApplication::clipboard()->supportsSelection() || !watched->isWidgetType()) return false;
                if (QLineEdit* line = one_line_target(watched)) {
                    line->deselect();
                    if (const std::optional<QString> text = read_clipboard_text(QClipboard::Selection))
                        paste_one_line(line, *text);
                    event->accept();
                    return true;
                }
                const QObject* editor = watched->parent();
                if (!pastes(editor) || static_cast<const QAbstractScrollArea*>(editor)->viewport() != watched)
                    return false;
                return refuse_unless_served(editor, QClipboard::Selection, event);
            }
            case QEvent::Drop: {
                QLineEdit* line = one_line_target(watched);
                auto* drop = static_cast<QDropEvent*>(event);
                // A move inside the field itself is the field's own business.
                if (!line || drop->source() == line || !drop->mimeData() || !drop->mimeData()->hasText()) return false;
                const QString text = drop->mimeData()->text();
                if (!has_line_break(text)) return false;
                line->setCursorPosition(line->cursorPositionAt(drop->position().toPoint()));
                paste_one_line(line, text);
                drop->acceptProposedAction();
                return true;
            }
            case QEvent::ContextMenu:
                if (!open_menu_for(watched, static_cast<QContextMenuEvent*>(event))) return false;
                event->accept();
                return true;
            case QEvent::Show:
                if (auto* menu = qobject_cast<QMenu*>(watched)) take_over_menu_paste(menu);
                return false;
            default:
                return false;
        }
    }

private:
    static bool refuse_unless_served(const QObject* editor, QClipboard::Mode mode, QEvent* event) {
        if (editor_may_paste(editor, mode)) return false;
        event->accept();
        return true;
    }
};

QPointer<PasteGuard>& installed_paste_guard() {
    static QPointer<PasteGuard> guard;
    return guard;
}

}  // namespace

std::optional<QString> read_clipboard_text(QClipboard::Mode mode) {
    const ClipboardSnapshot clipboard = read_clipboard(mode);
    if (clipboard.state() != ClipboardSnapshot::State::Content) return std::nullopt;
    const QString text = clipboard.text();
    if (!clipboard.answered()) return std::nullopt;
    return text;
}

QString one_line_text(const QString& text) {
    QString flat = text;
    flat.replace(line_breaks(), QStringLiteral(" "));
    return flat;
}

void install_paste_guard() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installed_paste_guard()) return;
    installed_paste_guard() = new PasteGuard(app);
    app->installEventFilter(installed_paste_guard());
}

}  // namespace qimu
