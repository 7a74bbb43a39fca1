#include "core/paste_guard.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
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
                if (!pastes(watched) || !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) return false;
                return refuse_unless_served(QClipboard::Clipboard, event);
            }
            case QEvent::MouseButtonRelease: {
                // The middle button pastes the selection where the desktop has one; the editor's
                // viewport gets the click.
                if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton) return false;
                if (!QGuiApplication::clipboard()->supportsSelection() || !watched->isWidgetType()) return false;
                const QObject* editor = watched->parent();
                if (!pastes(editor) || static_cast<const QAbstractScrollArea*>(editor)->viewport() != watched)
                    return false;
                return refuse_unless_served(QClipboard::Selection, event);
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

void install_paste_guard() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installed_paste_guard()) return;
    installed_paste_guard() = new PasteGuard(app);
    app->installEventFilter(installed_paste_guard());
}

}  // namespace qimu
