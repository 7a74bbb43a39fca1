#include "boards/board_picture_cache.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "core/image_codec.h"
#include "core/logging.h"
#include "platform/allocator.h"

namespace qimu {

const QList<int> BoardPictureCache::SIZE_STEPS = {64, 128, 256, 512, 1024, 2048, 4096};

namespace {

constexpr qint64 DEFAULT_BUDGET_BYTES = 384LL * 1024 * 1024;

int long_side(QSize size) { return std::max(size.width(), size.height()); }

// One picture at exactly the size it is shown, for a user waiting with the viewer open. The
// decoder shrinks while loading (a JPEG's DCT scaling) to no less than that size, and Qt's
// area-averaging scaler takes it the rest of the way: a reduction of less than two to one, where
// the windowed-sinc resampler of the card sizes would cost several times the decode itself. The
// result comes in the format a pixmap holds, so showing it converts nothing on the GUI thread.
QImage decode_fitted(const QString& path, QSize box, QSize* full) {
    // The decoder's strips, the shrunk picture and the scaled one come to about three fitted
    // pictures of memory; mapped here in one call, it costs a fraction of a fault per page.
    platform::prefault_heap(std::size_t(box.width()) * std::size_t(box.height()) * 4 * 3);
    ShrunkImage shrunk = decode_image_shrunk(path, box);
    *full = shrunk.info.size;
    QImage image = std::move(shrunk.image);
    const bool opaque = !shrunk.info.has_alpha;
    // Opaque pixels carry alpha 255: read as RGBX they need no premultiplying copy.
    if (opaque) {
        image.reinterpretAsFormat(QImage::Format_RGBX8888);
    } else {
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    }
    const QSize target = fit_size(shrunk.info.size, box);
    if (image.size() != target) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (opaque) image.convertTo(QImage::Format_RGB32);
    return image;
}

}  // namespace

// Shared between the cache and its running tasks: a task posts its result only while the cache
// is alive, checked under the lock that the cache's destructor takes to clear the pointer.
struct BoardPictureCache::Bridge {
    std::mutex mutex;
    BoardPictureCache* cache = nullptr;
};

BoardPictureCache::BoardPictureCache(QObject* parent)
    : QObject(parent),
      max_in_flight_(std::clamp(QThread::idealThreadCount() - 1, 1, 4)),
      budget_(DEFAULT_BUDGET_BYTES),
      bridge_(std::make_shared<Bridge>()) {
    bridge_->cache = this;
    images_.setMaxCost(int(budget_ / 1024));
}

BoardPictureCache::~BoardPictureCache() {
    const std::lock_guard lock(bridge_->mutex);
    bridge_->cache = nullptr;
}

BoardPictureCache* BoardPictureCache::shared() {
    static QPointer<BoardPictureCache> instance;
    if (!instance) {
        instance = new BoardPictureCache(QCoreApplication::instance());
        // Files changed in another program while this one was in the background show at once.
        if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            connect(gui, &QGuiApplication::applicationStateChanged, instance, [](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) recheck_files();
            });
        }
    }
    return instance;
}

void BoardPictureCache::set_byte_budget(qint64 bytes) {
    budget_ = std::max<qint64>(bytes, 1024);
    images_.setMaxCost(int(std::min<qint64>(budget_ / 1024, std::numeric_limits<int>::max())));
}

qint64 BoardPictureCache::bytes_held() const { return qint64(images_.totalCost()) * 1024; }

void BoardPictureCache::set_max_in_flight(int count) {
    max_in_flight_ = std::max(1, count);
    schedule_dispatch();
}

void BoardPictureCache::set_still_wanted(std::function<bool(const QString&)> still_wanted) {
    still_wanted_ = std::move(still_wanted);
}

std::optional<BoardPictureCache::FileState> BoardPictureCache::stat(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    return FileState{info.size(), info.lastModified().toMSecsSinceEpoch()};
}

namespace {

qint64 g_rechecks = 0;

const QElapsedTimer& monotonic_clock() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

}  // namespace

void BoardPictureCache::recheck_files() { ++g_rechecks; }

qint64 BoardPictureCache::file_check_stamp() {
    // Window number in the low bits, rechecks above: either change gives a new stamp.
    return (g_rechecks << 40) + monotonic_clock().elapsed() / FILE_CHECK_WINDOW_MS;
}

std::optional<BoardPictureCache::FileState> BoardPictureCache::file_state(const QString& path) {
    const qint64 stamp = file_check_stamp();
    Checked& known = checked_[path];
    if (known.stamp != stamp) {
        known.file = stat(path);
        known.stamp = stamp;
    }
    return known.file;
}

int BoardPictureCache::step_for(QSize full, QSize device_box) {
    if (device_box.width() <= 0 || device_box.height() <= 0) return SIZE_STEPS.first();
    const int shown = full.isEmpty() ? long_side(device_box) : long_side(fit_size(full, device_box));
    for (int step : SIZE_STEPS) {
        if (step >= shown) return (!full.isEmpty() && step >= long_side(full)) ? 0 : step;
    }
    return 0;
}

QSize BoardPictureCache::full_size(const QString& path) {
    const std::optional<FileState> file = file_state(path);
    if (!file) return {};
    auto it = headers_.find(path);
    if (it != headers_.end() && it->file == *file) return it->size;
    QSize size;
    try {
        size = probe_image(path).size;
    } catch (const Error&) {
    }
    headers_.insert(path, Header{*file, size});
    return size;
}

BoardPictureCache::Picture BoardPictureCache::picture(const QString& path, QSize device_box) {
    return lookup(path, false, device_box);
}

BoardPictureCache::Picture BoardPictureCache::exact_picture(const QString& path, QSize device_box) {
    return lookup(path, true, device_box);
}

BoardPictureCache::Picture BoardPictureCache::lookup(const QString& path, bool exact, QSize device_box) {
    Picture result;
    const std::optional<FileState> file = file_state(path);
    if (!file) {
        result.failed = true;
        return result;
    }
    QSize full;
    auto header = headers_.find(path);
    if (header != headers_.end() && header->file == *file) {
        if (header->size.isEmpty()) {
            result.failed = true;
            return result;
        }
        full = header->size;
    }
    result.full_size = full;
    int wanted = step_for(full, device_box);
    bool fitted = false;
    if (exact && !full.isEmpty() && device_box.width() > 0 && device_box.height() > 0) {
        const int shown = long_side(fit_size(full, device_box));
        wanted = shown >= long_side(full) ? 0 : std::max(1, shown);
        fitted = wanted != 0;
    }
    const Key key{path, *file, wanted, fitted};
    if (const QImage* held = images_.object(key)) {
        result.image = *held;
        return result;
    }
    enqueue(key);
    // Meanwhile the nearest size of the same file version that is held, larger ones first.
    QList<int> others = SIZE_STEPS;
    others.append(0);
    std::stable_sort(others.begin(), others.end(), [wanted](int a, int b) {
        const int ea = a == 0 ? 1 << 20 : a, eb = b == 0 ? 1 << 20 : b, ew = wanted == 0 ? 1 << 20 : wanted;
        const bool a_larger = ea >= ew, b_larger = eb >= ew;
        if (a_larger != b_larger) return a_larger;
        return std::abs(ea - ew) < std::abs(eb - ew);
    });
    for (int step : others) {
        if (step == wanted) continue;
        if (const QImage* near = images_.object(Key{path, *file, step})) {
            result.image = *near;
            break;
        }
    }
    return result;
}

void BoardPictureCache::enqueue(const Key& key) {
    if (in_flight_.contains(key)) return;
    // A repeated ask moves the request to the front: the most recent paint matters most.
    queue_.removeOne(key);
    queue_.prepend(key);
    schedule_dispatch();
}

void BoardPictureCache::schedule_dispatch() {
    if (dispatch_scheduled_) return;
    dispatch_scheduled_ = true;
    // After the paints of this turn: those that left the view have stopped asking by then.
    QTimer::singleShot(0, this, [this] {
        dispatch_scheduled_ = false;
        dispatch();
    });
}

void BoardPictureCache::dispatch() {
    while (int(in_flight_.size()) < max_in_flight_ && !queue_.isEmpty()) {
        const Key key = queue_.takeFirst();
        if (still_wanted_ && !still_wanted_(key.path)) continue;
        in_flight_.insert(key);
        std::shared_ptr<Bridge> bridge = bridge_;
        QThreadPool::globalInstance()->start([bridge, key]() {
            QImage image;
            QSize full;
            try {
                const QSize box = key.step == 0 ? QSize() : QSize(key.step, key.step);
                if (key.exact) {
                    image = decode_fitted(key.path, box, &full);
                } else {
                    full = probe_image(key.path).size;
                    image = decode_image(key.path, box);
                }
            } catch (const Error& error) {
                get_logger(QStringLiteral("qimu.boards"))
                    .warning(
                        QStringLiteral("board picture decode failed path=%1 error=%2").arg(key.path, error.message()));
                image = QImage();
            }
            const std::lock_guard lock(bridge->mutex);
            BoardPictureCache* cache = bridge->cache;
            if (cache == nullptr) return;
            QMetaObject::invokeMethod(
                cache, [cache, key, image = std::move(image), full]() { cache->finished(key, image, full); },
                Qt::QueuedConnection);
        });
    }
}

void BoardPictureCache::finished(const Key& key, const QImage& image, QSize full) {
    in_flight_.remove(key);
    headers_.insert(key.path, Header{key.file, image.isNull() ? QSize() : full});
    if (!image.isNull()) {
        const qint64 kib = std::max<qint64>(1, image.sizeInBytes() / 1024);
        images_.insert(key, new QImage(image), int(kib));
    }
    emit picture_ready(key.path);
    dispatch();
}

bool BoardPictureCache::wait_idle(int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (in_flight_.isEmpty() && queue_.isEmpty() && !dispatch_scheduled_) return true;
        if (deadline.hasExpired()) return false;
        QThread::msleep(1);
    }
}

void BoardPictureCache::clear() {
    images_.clear();
    headers_.clear();
    checked_.clear();
    queue_.clear();
}

}  // namespace qimu
