#include "core/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace qimu {

namespace {

// The controls the rule covers; scroll bars are not, the wheel is theirs.
bool is_wheel_guarded_control(const QObject* object) {
    if (qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSpinBox*>(object)) return true;
    return qobject_cast<const QAbstractSlider*>(object) && !qobject_cast<const QScrollBar*>(object);
}

const char* const KEEPS_WHEEL_PROPERTY = "qimuKeepsWheelWithoutFocus";

// Qt gives the focus to a widget of Qt::WheelFocus before any filter sees the wheel, and a control
// with the focus takes the wheel: the focus would let the first notch through.
void refuse_wheel_focus(QWidget* control) {
    if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
}

// Hands the wheel on up the parents, as Qt does with a wheel a widget ignores, until one takes
// it: the scroll area's viewport scrolls. Qt passes a wheel on only when it came from the
// desktop, so this is done here for every wheel alike.
void pass_to_parents(QWidget* control, const QWheelEvent* event) {
    QPointF position = event->position();
    QWidget* widget = control;
    while (!widget->isWindow() && !widget->testAttribute(Qt::WA_NoMousePropagation)) {
        position = widget->mapToParent(position);
        widget = widget->parentWidget();
        if (!widget) return;
        QWheelEvent passed(position, event->globalPosition(), event->pixelDelta(), event->angleDelta(),
                           event->buttons(), event->modifiers(), event->phase(), event->inverted(), event->source(),
                           event->pointingDevice());
        passed.setTimestamp(event->timestamp());
        // Delivered as taken; a widget that does nothing with a wheel ignores it.
        passed.setAccepted(true);
        const bool handled = QCoreApplication::sendEvent(widget, &passed);
        if (handled && passed.isAccepted()) return;
    }
}

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Wheel && type != QEvent::Polish) return false;
        if (!watched->isWidgetType() || !is_wheel_guarded_control(watched)) return false;
        auto* control = static_cast<QWidget*>(watched);
        if (type == QEvent::Polish) {
            refuse_wheel_focus(control);
            return false;
        }
        if (control->hasFocus() || keeps_wheel_without_focus(control)) return false;
        pass_to_parents(control, static_cast<QWheelEvent*>(event));
        // Taken here, so that Qt does not hand it to the parents a second time.
        event->accept();
        return true;
    }
};

QPointer<WheelGuard>& installed_guard() {
    static QPointer<WheelGuard> guard;
    return guard;
}

}  // namespace

void keep_wheel_without_focus(QWidget* control) {
    if (control) control->setProperty(KEEPS_WHEEL_PROPERTY, true);
}

bool keeps_wheel_without_focus(const QWidget* control) {
    return control && control->property(KEEPS_WHEEL_PROPERTY).toBool();
}

void install_wheel_guard() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installed_guard()) return;
    installed_guard() = new WheelGuard(app);
    app->installEventFilter(installed_guard());
    // Widgets polished before now saw no Polish event through the guard.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (is_wheel_guarded_control(widget)) refuse_wheel_focus(widget);
    }
}

}  // namespace qimu
