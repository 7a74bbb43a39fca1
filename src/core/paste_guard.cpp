#include "core/paste_guard.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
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

// Puts `text` into the field as one line, the way the field's own paste would put it: in place
// of the selection, as one undoable edit that reports itself as the user's.
bool insert_one_line(QLineEdit* line, const QString& text, QEvent* event) {
    if (!has_line_break(text)) return false;
    line->insert(one_line_text(text));
    event->accept();
    return true;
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
                // Ctrl+V and Shift+Insert reach the editor itself.
                if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) return false;
                if (QLineEdit* line = one_line_target(watched)) {
                    return insert_one_line(line, QGuiApplication::clipboard()->text(QClipboard::Clipboard), event);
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
                    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
                    if (!has_line_break(text)) return false;
                    line->deselect();
                    return insert_one_line(line, text, event);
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
                line->insert(one_line_text(text));
                drop->acceptProposedAction();
                return true;
            }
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

void keep_one_line(QLineEdit* field) {
    QObject::connect(field, &QLineEdit::textEdited, field, [field](const QString& text) {
        if (!has_line_break(text)) return;
        const int caret = static_cast<int>(one_line_text(text.left(field->cursorPosition())).size());
        field->setText(one_line_text(text));
        // Still the user's edit, as far as anything waiting for one can tell.
        field->setModified(true);
        field->setCursorPosition(caret);
    });
}

void install_paste_guard() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installed_paste_guard()) return;
    installed_paste_guard() = new PasteGuard(app);
    app->installEventFilter(installed_paste_guard());
}

}  // namespace qimu
