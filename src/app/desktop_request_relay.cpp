/*
 * Passes requests from connection threads to the window in two phases, divided by published_.
 * Before hand_over they wait in pending_; afterwards each is emitted as a queued signal while its
 * activation flag stays in in_flight_ until the slot takes it. One mutex guards both containers
 * and the switch, and is released before any emission or window call.
 */
#include "app/desktop_request_relay.h"

#include <QTimer>

#include "app/main_window.h"

namespace qimu {

DesktopRequestRelay::DesktopRequestRelay() = default;

QString DesktopRequestRelay::key_of(const QString& message_type, const QString& draft_path) {
    return message_type + QLatin1Char('\n') + draft_path;
}

void DesktopRequestRelay::receive_from_server(const QString& message_type, const QString& draft_path, bool activate) {
    {
        std::lock_guard lock(pending_lock_);
        if (!published_) {
            for (DesktopRequest& request : pending_) {
                if (request.message_type == message_type && request.draft_path == draft_path) {
                    request.activate = request.activate || activate;
                    return;
                }
            }
            pending_.append({message_type, draft_path, activate});
            return;
        }
        const QString key = key_of(message_type, draft_path);
        const auto it = in_flight_.find(key);
        if (it != in_flight_.end()) {
            // The signal for this key is already queued and its slot reads the flag from this
            // table, so raising it here is enough.
            it.value() = it.value() || activate;
            return;
        }
        in_flight_.insert(key, activate);
    }
    // Emitted outside the lock; the queued connection carries it to the GUI thread.
    emit bridge_.received(message_type, draft_path, activate);
}

// Removes the entry as it reads it, so a repeat that arrives later is emitted anew. An unknown key
// gives false.
bool DesktopRequestRelay::take_in_flight(const QString& message_type, const QString& draft_path) {
    std::lock_guard lock(pending_lock_);
    return in_flight_.take(key_of(message_type, draft_path));
}

void DesktopRequestRelay::hand_over(QimuWindow* window) {
    // Connected before the window is published, so no emission can find the signal unconnected.
    QObject::connect(
        &bridge_, &CaptureQtBridge::received, window,
        [this, window](const QString& message_type, const QString& draft_path, bool) {
            // The signal's own activate argument is ignored, as it may be older than the merged
            // flag.
            window->receive_desktop_request(message_type, draft_path, take_in_flight(message_type, draft_path));
        },
        Qt::QueuedConnection);
    QList<DesktopRequest> taken;
    {
        // Publishing and emptying the queue under one lock puts every request on exactly one
        // route: the taken list or the signal.
        std::lock_guard lock(pending_lock_);
        window_ = window;
        published_ = true;
        taken.swap(pending_);
    }
    for (const auto& request : taken) {
        // The request is captured by value because the list is gone when the timer fires; with the
        // window as context, its destruction cancels the call.
        QTimer::singleShot(0, window, [window, request] {
            window->receive_desktop_request(request.message_type, request.draft_path, request.activate);
        });
    }
}

qsizetype DesktopRequestRelay::in_flight_count() const {
    std::lock_guard lock(pending_lock_);
    return in_flight_.size();
}

qsizetype DesktopRequestRelay::pending_count() const {
    std::lock_guard lock(pending_lock_);
    return pending_.size();
}

}  // namespace qimu
