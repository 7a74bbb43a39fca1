#include "app/desktop_request_relay.h"

#include <QTimer>

#include "app/main_window.h"

namespace qimu {

DesktopRequestRelay::DesktopRequestRelay() = default;

void DesktopRequestRelay::receive_from_server(const QString& message_type, const QString& draft_path, bool activate) {
    {
        std::lock_guard lock(pending_lock_);
        if (!published_) {
            pending_.append({message_type, draft_path, activate});
            return;
        }
    }
    // Emitted outside the lock; the queued connection carries it to the GUI thread.
    emit bridge_.received(message_type, draft_path, activate);
}

void DesktopRequestRelay::hand_over(QimuWindow* window) {
    // Connected before the window is published, so no emission can find the signal unconnected.
    QObject::connect(&bridge_, &CaptureQtBridge::received, window, &QimuWindow::receive_desktop_request,
                     Qt::QueuedConnection);
    QList<DesktopRequest> taken;
    {
        std::lock_guard lock(pending_lock_);
        window_ = window;
        published_ = true;
        taken.swap(pending_);
    }
    for (const auto& request : taken) {
        QTimer::singleShot(0, window, [window, request] {
            window->receive_desktop_request(request.message_type, request.draft_path, request.activate);
        });
    }
}

qsizetype DesktopRequestRelay::pending_count() const {
    std::lock_guard lock(pending_lock_);
    return pending_.size();
}

}  // namespace qimu
