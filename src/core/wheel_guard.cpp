#include "core/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>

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

int gesture_pause_ms = DEFAULT_WHEEL_GESTURE_PAUSE_MS;

// The wheel gesture under way: the widget it began over, and whether a part of it has gone past a
// control to scroll what lies behind. Wheels are told apart by their timestamps: a wheel that Qt,
// a scroll area or this guard hands on carries the timestamp of the one it came from, so only a
// new wheel can begin a gesture.
class WheelGesture {
public:
    void follow(QWidget* receiver, const QWheelEvent* wheel) {
        const quint64 now = wheel->timestamp();
        if (origin_ && now == last_) return;
        const Qt::ScrollPhase phase = wheel->phase();
        // A trackpad's phases bound its gesture; a plain wheel's ends with a rest.
        const bool rested = phase == Qt::NoScrollPhase && now - last_ > quint64(gesture_pause_ms);
        if (!origin_ || ended_ || phase == Qt::ScrollBegin || now < last_ || rested) {
            origin_ = receiver;
            handed_on_ = false;
        }
        last_ = now;
        ended_ = phase == Qt::ScrollEnd;
    }

    void handed_on() { handed_on_ = true; }

    bool began_over(const QWidget* control) const {
        return origin_ && !handed_on_ && (origin_ == control || control->isAncestorOf(origin_));
    }

private:
    QPointer<QWidget> origin_;
    quint64 last_ = 0;
    bool ended_ = false;
    bool handed_on_ = false;
};

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Wheel && type != QEvent::Polish) return false;
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (type == QEvent::Wheel) gesture_.follow(widget, static_cast<QWheelEvent*>(event));
        if (!is_wheel_guarded_control(watched)) return false;
        if (type == QEvent::Polish) {
            refuse_wheel_focus(widget);
            return false;
        }
        if (keeps_wheel_without_focus(widget)) return false;
        if (widget->hasFocus() && gesture_.began_over(widget)) return false;
        gesture_.handed_on();
        pass_to_parents(widget, static_cast<QWheelEvent*>(event));
        // Taken here, so that Qt does not hand it to the parents a second time.
        event->accept();
        return true;
    }

private:
    WheelGesture gesture_;
};

QPointer<WheelGuard>& installed_guard() {
    static QPointer<WheelGuard> guard;
    return guard;
}

}  // namespace

int wheel_gesture_pause() { return gesture_pause_ms; }

void set_wheel_gesture_pause(int milliseconds) { gesture_pause_ms = std::max(0, milliseconds); }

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
