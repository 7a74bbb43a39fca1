#include "app/startup_probe.h"

#include <cstdio>

#include <QAbstractScrollArea>
#include <QEvent>
#include <QTimer>

#include "app/main_window.h"
#include "views/asset_grid.h"

namespace qimu {
namespace {

class StartupProbe : public QObject {
public:
    StartupProbe(QimuWindow* window, QObject* parent) : QObject(parent), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_ && window_->grid && window_->grid->record_count() > 0) {
            done_ = true;
            watched->removeEventFilter(this);
            // After this paint has reached the screen's buffer.
            QTimer::singleShot(0, window_, [window = window_] {
                std::fprintf(stderr, "startup-probe painted %d\n", window->grid->record_count());
                std::fprintf(stderr, "startup-probe closing\n");
                std::fflush(stderr);
                window->close();
            });
        }
        return false;
    }

private:
    QimuWindow* window_;
    bool done_ = false;
};

}  // namespace

void install_startup_probe(QimuWindow* window) {
    if (!window || !window->grid || qEnvironmentVariableIntValue("QIMU_STARTUP_PROBE") != 1) return;
    window->grid->viewport()->installEventFilter(new StartupProbe(window, window));
}

}  // namespace qimu
