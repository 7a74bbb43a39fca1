#pragma once

#include <functional>
#include <memory>

#include <QCache>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>

#include "ai/image/ai_image_memory.h"
#include "ai/image/ai_image_workbench.h"

class QLabel;

// The chat history of the AI image page: one bubble per stored message, and the loader that gives
// their pictures at the size they are shown, decoded on the thread pool.

namespace qimu {

class AIImageResultCard;
class _Thumbnail;

// "HH:MM" in the computer's time zone of a stored ISO-8601 time ("Z" meaning UTC); empty when the
// text cannot be read.
QString _display_time(const QString& created_at);
// The model as the history names it: the gateway's choice, the demo model, or a Gemini tier.
QString _friendly_model_name(const QString& provider_id, const QString& model);

// Pictures of the history, decoded on a pool of their own at the size shown and kept in a cache
// bounded by bytes and keyed by file, size and modification time, so that scrolling back finds
// them again and a rewritten file is read anew. Lives on the GUI thread; answers there.
//
// Only a few decodes run at once, the latest asked for first, and a request withdrawn before its
// decode starts costs nothing: scrolling fast through a long history asks for far more pictures
// than anyone sees, and a pool full of them would starve the GUI thread of the cores.
class AIImagePictureLoader : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(const QImage&)>;

    explicit AIImagePictureLoader(qint64 cache_bytes, QObject* parent = nullptr);
    ~AIImagePictureLoader() override;

    // Calls `done` with the picture, at once when it is cached, otherwise once decoded (an empty
    // picture for a file that cannot be read); never after `receiver` is gone.
    void request(QObject* receiver, const QString& path, QSize box, Done done);
    // Forgets what `receiver` asked for; a decode nobody waits for any more is not started.
    void withdraw(const QObject* receiver);
    qint64 cached_bytes() const { return cache_.totalCost(); }
    int decodes_started() const { return decodes_started_; }
    // Pictures asked for and not delivered yet.
    int waiting() const { return int(waiting_.size()); }

    // Decodes running at once.
    static constexpr int CONCURRENT_DECODES = 4;

    struct Shared;

private:
    struct Waiter {
        QPointer<QObject> receiver;
        const QObject* asked_by = nullptr;
        Done done;
    };
    struct Job {
        QString path;
        QSize box;
    };
    void start_decodes();
    void deliver(const QString& key, const QImage& image);

    QCache<QString, QImage> cache_;
    QHash<QString, QList<Waiter>> waiting_;
    // Decodes not started, the latest asked for last.
    QList<QString> queue_;
    QHash<QString, Job> jobs_;
    QSet<QString> running_;
    std::shared_ptr<Shared> shared_;
    int decodes_started_ = 0;
};

class AIUserMessageBubble : public QFrame {
    Q_OBJECT

public:
    explicit AIUserMessageBubble(const AIImageMessage& message, QWidget* parent = nullptr);

    // Thumbnails come from the loader; without one they are read here.
    void load_pictures(AIImagePictureLoader* loader);
    void release_pictures();

    AIImageMessage message;
    QLabel* text_label = nullptr;
    QList<_Thumbnail*> thumbnails;

private:
    QStringList thumbnail_paths_;
    QPointer<AIImagePictureLoader> loader_;
    bool pictures_ = false;
};

class AIAssistantMessageBubble : public QFrame {
    Q_OBJECT

public:
    AIAssistantMessageBubble(const AIImageMessage& message, const AIImageGenerationResults& results,
                             const AIImageGenerationTask& task, bool read_only, QWidget* parent = nullptr);

    // Gives the cards their pictures at the size shown (results read back carry only their file);
    // release drops them again while the bubble is far from view.
    void load_pictures(AIImagePictureLoader* loader);
    void release_pictures();
    bool pictures_requested() const { return pictures_; }

    AIImageMessage message;
    AIImageGenerationTask task;
    AIImageGenerationResults results;
    QList<AIImageResultCard*> result_cards;

signals:
    void preview_requested(const qimu::AIImageGenerationResult& result);
    void save_to_board_requested(const qimu::AIImageGenerationResult& result);
    void save_to_library_requested(const qimu::AIImageGenerationResult& result);
    void continue_edit_requested(const qimu::AIImageGenerationResult& result);
    void similar_requested(const qimu::AIImageGenerationResult& result);

private:
    QPointer<AIImagePictureLoader> loader_;
    bool pictures_ = false;
};

// The look of the history's bubbles and cards, set once on the column that holds them.
const QString& ai_image_history_style();

// The box a card's preview shows its picture in, in device pixels.
QSize result_card_picture_box(const QWidget* card);

}  // namespace qimu
