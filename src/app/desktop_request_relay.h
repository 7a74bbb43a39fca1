#pragma once

#include <mutex>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

namespace qimu {

class QimuWindow;

// Carries requests from the bridge's connection threads to the GUI thread. Created on the GUI
// thread, so an emission from any other thread reaches its connected slot queued.
class CaptureQtBridge : public QObject {
    Q_OBJECT
signals:
    void received(const QString& message_type, const QString& draft_path, bool activate);
};

struct DesktopRequest {
    QString message_type;
    QString draft_path;
    bool activate = true;
};

// The bridge answers a second start before the window exists; what arrives meanwhile is kept
// here and handed over, in arrival order, once the window can take it.
//
// A request equal to one not yet taken by the window (same type and path) is merged into it
// (activation if either asks for it) instead of queued again: the window reads the draft when
// it takes the request, so it sees the latest state either way, and a peer that repeats one
// request cannot grow the queue.
class DesktopRequestRelay {
public:
    DesktopRequestRelay();

    // The bridge server's callback; runs on its connection threads, never touches a widget.
    void receive_from_server(const QString& message_type, const QString& draft_path, bool activate);
    // Connects the bridge to the window, then publishes the window and delivers the pending
    // requests with zero-delay calls on the GUI thread. Call once, on the GUI thread.
    void hand_over(QimuWindow* window);

    CaptureQtBridge* bridge() { return &bridge_; }
    qsizetype pending_count() const;

    // Requests emitted to the window and not yet taken by it.
    qsizetype in_flight_count() const;

private:
    static QString key_of(const QString& message_type, const QString& draft_path);
    bool take_in_flight(const QString& message_type, const QString& draft_path);

    CaptureQtBridge bridge_;
    mutable std::mutex pending_lock_;
    QList<DesktopRequest> pending_;
    QHash<QString, bool> in_flight_;  // key → activate
    QPointer<QimuWindow> window_;
    bool published_ = false;
};

}  // namespace qimu
