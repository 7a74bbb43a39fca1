#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>

namespace qimu {

// Pictures of board cards, decoded on the thread pool at the size a card shows them and kept in
// one cache with a byte budget (least recently used first out). A card asks on every paint; it
// gets what is ready (the exact size, else the nearest size of the same file that is cached, else
// nothing) and the decode it lacks is queued. Requests that nobody repeats before the queue is
// served (their cards left the view) are dropped before they cost a decode. Lives on the GUI
// thread; results arrive there by queued call.
class BoardPictureCache : public QObject {
    Q_OBJECT
public:
    // Long side of the decoded picture: the smallest step at least as large as the side shown on the
    // device, never above the file's own size. Few steps keep zooming from decoding anew each time.
    static const QList<int> SIZE_STEPS;

    explicit BoardPictureCache(QObject* parent = nullptr);
    ~BoardPictureCache() override;

    // The cache the canvas uses (created on first use, owned by the application object).
    static BoardPictureCache* shared();

    void set_byte_budget(qint64 bytes);
    qint64 byte_budget() const { return budget_; }
    // Bytes of decoded pictures held.
    qint64 bytes_held() const;
    void set_max_in_flight(int count);

    struct Picture {
        QImage image;         // may be of another step than asked for, or null
        QSize full_size;      // upright size from the header, empty until known
        bool failed = false;  // missing or unreadable: nothing will ever come
    };
    // What can be drawn now for `path` fitted into `device_box` (device pixels); queues the decode
    // that is missing.
    Picture picture(const QString& path, QSize device_box);
    // The same for one picture shown large (the viewer): decoded at exactly its size fitted into
    // `device_box`, not at the next step, which for a 24-megapixel photo halves the pixels decoded
    // twice over. Falls back to picture() while the file's size is not known.
    Picture exact_picture(const QString& path, QSize device_box);
    // The upright size of the file from its header (read on the calling thread at the first ask);
    // empty when missing or unreadable.
    QSize full_size(const QString& path);
    // The step a picture of `full` shown in `device_box` decodes at (0: the file's own size).
    static int step_for(QSize full, QSize device_box);

    // Asked before a queued request is served: false drops it. Unset: every request is served.
    void set_still_wanted(std::function<bool(const QString& path)> still_wanted);

    // A file's size and modification time are read at most once per check window (about a
    // second) instead of at every paint: a board of thousands of pictures would otherwise ask the
    // file system thousands of times per frame. A file replaced on disk shows from the first
    // paint of the next window, or at once after recheck_files().
    static constexpr int FILE_CHECK_WINDOW_MS = 1000;
    // Forgets what is known of the files on disk (and the paths cards resolved): the next paint
    // reads them again. Called when the program becomes active again.
    static void recheck_files();
    // Changes at every window and at every recheck_files(); memos of file facts compare it.
    static qint64 file_check_stamp();

    // Blocks until nothing is queued or decoding (tests and benchmarks); false on time-out.
    bool wait_idle(int timeout_ms);
    void clear();

signals:
    // A decode of `path` finished (or failed): cards showing that file repaint.
    void picture_ready(const QString& path);

private:
    struct FileState {
        qint64 size = -1;
        qint64 mtime_ms = 0;
        bool operator==(const FileState&) const = default;
    };
    struct Key {
        QString path;
        FileState file;
        int step = 0;
        bool exact = false;  // `step` is the long side of one fitted size, decoded for the viewer
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& key, size_t seed) noexcept {
        return qHashMulti(seed, key.path, key.file.size, key.file.mtime_ms, key.step, key.exact);
    }
    struct Header {
        FileState file;
        QSize size;  // empty: unreadable
    };
    struct Bridge;

    static std::optional<FileState> stat(const QString& path);
    Picture lookup(const QString& path, bool exact, QSize device_box);
    // stat() remembered for the current check window.
    std::optional<FileState> file_state(const QString& path);
    void enqueue(const Key& key);
    void schedule_dispatch();
    void dispatch();
    void finished(const Key& key, const QImage& image, QSize full);

    QCache<Key, QImage> images_;  // cost in KiB
    QHash<QString, Header> headers_;
    struct Checked {
        qint64 stamp = -1;
        std::optional<FileState> file;
    };
    QHash<QString, Checked> checked_;
    QList<Key> queue_;
    QSet<Key> in_flight_;
    int max_in_flight_;
    qint64 budget_;
    bool dispatch_scheduled_ = false;
    std::function<bool(const QString&)> still_wanted_;
    std::shared_ptr<Bridge> bridge_;
};

}  // namespace qimu
