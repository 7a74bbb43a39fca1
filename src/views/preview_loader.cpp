#include "views/preview_loader.h"

#include <algorithm>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>

namespace qimu {

// Shared between the loader and its running tasks. A task posts its result to the loader only
// while holding the lock and seeing the loader alive; the loader's destructor clears the pointer
// under the same lock, and Qt drops calls still queued for a destroyed receiver. The queued call
// itself holds no share of this, so the last share is always released by a plain task or the
// loader, never while Qt tears down its event queues.
struct PreviewLoader::Bridge {
    std::mutex mutex;
    PreviewLoader* loader = nullptr;
    // Set by stop(): tasks that have not begun their decode skip it.
    bool stopped = false;
};

PreviewLoader::PreviewLoader(QObject* parent)
    : QObject(parent),
      max_in_flight_(std::clamp(QThread::idealThreadCount() - 1, 1, 4)),
      bridge_(std::make_shared<Bridge>()) {
    bridge_->loader = this;
}

PreviewLoader::~PreviewLoader() {
    const std::lock_guard lock(bridge_->mutex);
    bridge_->loader = nullptr;
}

void PreviewLoader::set_max_in_flight(int count) {
    max_in_flight_ = std::max(1, count);
    dispatch();
}

void PreviewLoader::set_held(bool held) {
    held_ = held;
    dispatch();
}

void PreviewLoader::stop() {
    held_ = true;
    queue_.clear();
    const std::lock_guard lock(bridge_->mutex);
    bridge_->stopped = true;
}

void PreviewLoader::set_wanted(const QList<PreviewRequest>& requests) {
    queue_.clear();
    QSet<PreviewKey> seen;
    for (const PreviewRequest& request : requests) {
        if (in_flight_.contains(request.key) || seen.contains(request.key)) continue;
        seen.insert(request.key);
        queue_.append(request);
    }
    dispatch();
}

void PreviewLoader::dispatch() {
    while (!held_ && in_flight() < max_in_flight_ && !queue_.isEmpty()) {
        const PreviewRequest request = queue_.takeFirst();
        in_flight_.insert(request.key);
        std::shared_ptr<Bridge> bridge = bridge_;
        QThreadPool::globalInstance()->start([bridge, request]() {
            {
                // The program waits for the pool's tasks before it ends: one that has not begun
                // by the time the window closes must not start a decode nobody will see.
                const std::lock_guard lock(bridge->mutex);
                if (bridge->stopped || bridge->loader == nullptr) return;
            }
            QImage image = decode_preview_image(request.source, request.box);
            const std::lock_guard lock(bridge->mutex);
            PreviewLoader* loader = bridge->loader;
            if (loader == nullptr) return;
            QMetaObject::invokeMethod(
                loader, [loader, key = request.key, image = std::move(image)]() { loader->finished(key, image); },
                Qt::QueuedConnection);
        });
    }
}

void PreviewLoader::finished(const PreviewKey& key, const QImage& image) {
    in_flight_.remove(key);
    emit loaded(key, image);
    dispatch();
}

bool PreviewLoader::wait_idle(int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (in_flight() > 0 || !queue_.isEmpty()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace qimu
