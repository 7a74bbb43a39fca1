#pragma once

#include <memory>

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>

#include "views/asset_grid_rules.h"

namespace qimu {

// Decodes card previews on Qt's global thread pool, a few at a time, in the order the grid asks
// for them (visible cards first). The grid replaces the whole wish list on every scroll, so
// requests for cards that scrolled away are dropped before they cost a decode. Lives on the GUI
// thread; results arrive there by queued call.
class PreviewLoader : public QObject {
    Q_OBJECT
public:
    explicit PreviewLoader(QObject* parent = nullptr);
    ~PreviewLoader() override;

    // At most this many decodes run at once (bounded, so the pool stays free for other work).
    void set_max_in_flight(int count);
    // Replaces the queue: requests in priority order; those already decoding are skipped.
    void set_wanted(const QList<PreviewRequest>& requests);
    // While held, requests queue up but none starts; releasing starts them in order. The window
    // holds its grid's loader until its first paint: the first decode loads the image codec's
    // libraries, and that holds the dynamic loader's lock long enough to stall the window's show.
    void set_held(bool held);
    bool held() const { return held_; }
    // For good (the window is closing): drops the queue, starts nothing more, and decodes handed
    // to the pool that have not begun yet are skipped. Those already running finish unseen.
    void stop();
    int in_flight() const { return static_cast<int>(in_flight_.size()); }
    int queued() const { return static_cast<int>(queue_.size()); }
    // Blocks until nothing is queued or decoding (tests and benchmarks).
    bool wait_idle(int timeout_ms);

signals:
    // `image` is null when the file could not be decoded.
    void loaded(const qimu::PreviewKey& key, const QImage& image);

private:
    struct Bridge;
    void dispatch();
    void finished(const PreviewKey& key, const QImage& image);

    int max_in_flight_;
    bool held_ = false;
    QList<PreviewRequest> queue_;
    QSet<PreviewKey> in_flight_;
    std::shared_ptr<Bridge> bridge_;
};

}  // namespace qimu
