#include "app/startup_probe.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "app/main_window.h"
#include "views/asset_grid.h"

namespace qimu {
namespace {

// The CPU time of the whole process so far: on a busy machine the wall clock also counts the time
// other processes held the CPUs.
double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

QEvent::Type painted_event() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

class StartupProbe : public QObject {
public:
    StartupProbe(QimuWindow* window, QObject* parent) : QObject(parent), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_ && window_->grid && window_->grid->record_count() > 0) {
            done_ = true;
            watched->removeEventFilter(this);
            // After this paint has reached the screen's buffer, and ahead of the work the first paint
            // lets go (the pages built after it, one per turn), which the user does not wait for.
            QCoreApplication::postEvent(this, new QEvent(painted_event()), Qt::HighEventPriority);
        }
        return false;
    }

    bool event(QEvent* event) override {
        if (event->type() != painted_event()) return QObject::event(event);
        std::fprintf(stderr, "startup-probe painted %d %.1f\n", window_->grid->record_count(), process_cpu_ms());
        std::fflush(stderr);
        close_when_loaded();
        return true;
    }

private:
    void close_when_loaded() {
        if (window_->_showing_first_records()) {
            QTimer::singleShot(5, this, [this] { close_when_loaded(); });
            return;
        }
        std::fprintf(stderr, "startup-probe loaded %d %.1f\n", window_->grid->record_count(), process_cpu_ms());
        std::fprintf(stderr, "startup-probe closing %.1f\n", process_cpu_ms());
        std::fflush(stderr);
        window_->close();
    }

    QimuWindow* window_;
    bool done_ = false;
};

// Once the grid has painted its cards, tells where the first visible widget of each name in
// `names` is on the screen: "widget-probe <name> <x> <y> <width> <height>", or "widget-probe
// <name> missing".
class WidgetProbe : public QObject {
public:
    WidgetProbe(QimuWindow* window, QStringList names, QObject* parent)
        : QObject(parent), window_(window), names_(std::move(names)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && window_->grid->record_count() > 0) {
            watched->removeEventFilter(this);
            // After the paint, when the layout it was made for is in place.
            QTimer::singleShot(0, this, [this] { report(); });
        }
        return false;
    }

private:
    void report() const {
        for (const QString& name : names_) {
            const QList<QWidget*> found = window_->findChildren<QWidget*>(name);
            const auto shown = std::find_if(found.cbegin(), found.cend(), [](QWidget* w) { return w->isVisible(); });
            if (shown == found.cend()) {
                std::fprintf(stderr, "widget-probe %s missing\n", qPrintable(name));
                continue;
            }
            const QPoint at = (*shown)->mapToGlobal(QPoint(0, 0));
            std::fprintf(stderr, "widget-probe %s %d %d %d %d\n", qPrintable(name), at.x(), at.y(), (*shown)->width(),
                         (*shown)->height());
        }
        std::fflush(stderr);
    }

    QimuWindow* window_;
    QStringList names_;
};

}  // namespace

void install_startup_probe(QimuWindow* window) {
    if (!window || !window->grid) return;
    const QStringList widgets = qEnvironmentVariable("QIMU_WIDGET_PROBE").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (!widgets.isEmpty()) window->grid->viewport()->installEventFilter(new WidgetProbe(window, widgets, window));
    if (qEnvironmentVariableIntValue("QIMU_STARTUP_PROBE") != 1) return;
    window->grid->viewport()->installEventFilter(new StartupProbe(window, window));
}

}  // namespace qimu
