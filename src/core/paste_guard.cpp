#include "core/paste_guard.h"

#include <QApplication>
#include <QClipboard>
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
#include <QTextEdit>

#include "core/logging.h"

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

// Puts `text` into the field the way its own paste would, read once by the caller: in place of
// the selection, every line break a blank, as one undoable edit that reports itself as the
// user's. Nothing to paste and nothing selected leaves the field as it was.
void paste_one_line(QLineEdit* line, const QString& text) {
    if (text.isEmpty() && !line->hasSelectedText()) return;
    close_undo_step(line);
    line->insert(one_line_text(text));
    close_undo_step(line);
}

// The standard context menu of a one-line field pastes through the field's own paste, which
// keeps line breaks and reads the clipboard anew; its entry is given the same paste as the keys.
void take_over_menu_paste(QMenu* menu) {
    auto* line = qobject_cast<QLineEdit*>(menu->parent());
    if (!line || menu->objectName() != QLatin1String("qt_edit_menu")) return;
    const QString paste_text = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
        if (action->text().section(QLatin1Char('\t'), 0, 0) != paste_text) continue;
        if (!QObject::disconnect(action, &QAction::triggered, line, nullptr)) return;
        QObject::connect(action, &QAction::triggered, line, [line] {
            if (QLineEdit* target = one_line_target(line)) {
                paste_one_line(target, QGuiApplication::clipboard()->text(QClipboard::Clipboard));
            }
        });
        return;
    }
}

// Whether the clipboard has anything at all to give. Asking waits for the owner as the paste
// itself would; the formats it names are kept for the paste.
bool clipboard_offers_data(QClipboard::Mode mode) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (data && !data->formats().isEmpty()) return true;
    get_logger(QStringLiteral("qimu"))
        .warning(QStringLiteral("Paste skipped: the %1 offered no data; its owner may not have answered")
                     .arg(mode == QClipboard::Selection ? QStringLiteral("selection") : QStringLiteral("clipboard")));
    return false;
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
                    paste_one_line(line, QGuiApplication::clipboard()->text(QClipboard::Clipboard));
                    event->accept();
                    return true;
                }
                if (!pastes(watched)) return false;
                return refuse_unless_served(QClipboard::Clipboard, event);
            }
            case QEvent::MouseButtonRelease: {
                // The middle button pastes the selection where the desktop has one; the editor's
                // viewport gets the click.
                if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton) return false;
                if (!QGuiApplication::clipboard()->supportsSelection() || !watched->isWidgetType()) return false;
                if (QLineEdit* line = one_line_target(watched)) {
                    line->deselect();
                    paste_one_line(line, QGuiApplication::clipboard()->text(QClipboard::Selection));
                    event->accept();
                    return true;
                }
                const QObject* editor = watched->parent();
                if (!pastes(editor) || static_cast<const QAbstractScrollArea*>(editor)->viewport() != watched)
                    return false;
                return refuse_unless_served(QClipboard::Selection, event);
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
            case QEvent::Show:
                if (auto* menu = qobject_cast<QMenu*>(watched)) take_over_menu_paste(menu);
                return false;
            default:
                return false;
        }
    }

private:
    static bool refuse_unless_served(QClipboard::Mode mode, QEvent* event) {
        if (clipboard_offers_data(mode)) return false;
        event->accept();
        return true;
    }
};

QPointer<PasteGuard>& installed_paste_guard() {
    static QPointer<PasteGuard> guard;
    return guard;
}

}  // namespace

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
