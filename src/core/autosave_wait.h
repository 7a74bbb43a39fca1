#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include <QTimer>

namespace qimu {

// Milliseconds on a clock that never goes back.
using MonotonicClock = std::function<qint64()>;

inline qint64 monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The wait of an editor's autosave. Every change starts the wait again, so a burst of changes is
// written once; a stream that never pauses (typing, a drag, undo held down) would put the write
// off for as long as it lasts, so the wait is cut short to end no later than `cap_ms` after the
// first change it covers.
class AutosaveWait {
public:
    AutosaveWait(int wait_ms, int cap_ms) : wait_ms_(wait_ms), cap_ms_(cap_ms) {}

    // (Re)starts `timer` for a change made now. A timer that is not running begins a new wait.
    void restart(QTimer* timer) {
        const qint64 now = clock ? clock() : monotonic_ms();
        if (!timer->isActive()) since_ = now;
        timer->start(int(std::clamp<qint64>(cap_ms_ - (now - since_), 0, wait_ms_)));
    }

    // Replaceable so that tests step time themselves instead of reading the machine's clock.
    MonotonicClock clock;

private:
    int wait_ms_;
    int cap_ms_;
    qint64 since_ = 0;
};

}  // namespace qimu
