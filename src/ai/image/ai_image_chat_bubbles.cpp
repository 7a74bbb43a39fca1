/*
 * Builds the user and assistant bubbles of an image chat and supplies their pictures on demand. A
 * bubble asks for its pictures in load_pictures and gives them up again in release_pictures; the
 * two can alternate for as long as the bubble lives. With a loader, a request is answered from a
 * byte-limited cache or waits for a decode on a worker pool, and the finished image comes back
 * through the event loop to everyone waiting for it. The loader's queues and cache carry no lock,
 * so it must be called on its own thread; the workers share only a small mutex-guarded struct with
 * it.
 */
#include "ai/image/ai_image_chat_bubbles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimeZone>
#include <QVBoxLayout>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/image/gemini_image_provider.h"
#include "core/image_codec.h"

namespace qimu {

namespace {

QLabel* selectable(const QString& text, QWidget* parent, const QString& object_name = {}) {
    auto* label = new _SelectableLabel(text, parent);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    return label;
}

// Identifies one decode by path, box and modification time, so a file overwritten in place gets a
// new key and is decoded afresh instead of coming from the cache. A missing file gets -1 as its
// time, so its key changes once the file appears.
QString picture_key(const QString& path, QSize box) {
    const QFileInfo info(path);
    return QStringLiteral("%1|%2x%3|%4")
        .arg(path)
        .arg(box.width())
        .arg(box.height())
        .arg(info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1);
}

// The history's decodes run on a pool of their own: Qt's raster painter hands the stripes of every
// large fill to the global pool and waits for them, so decodes queued there would hold up each
// repaint of the page. The pool ends with the application, after its last decode.
QThreadPool* picture_pool() {
    // The application owns the pool and deletes it; the QPointer then turns null, so a later
    // application object in the same process gets a new pool rather than a dangling pointer.
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setObjectName(QStringLiteral("qimu-ai-image-pictures"));
        pool->setMaxThreadCount(AIImagePictureLoader::CONCURRENT_DECODES);
    }
    return pool;
}

// The preview label of a card is as wide as the card allows and as high as its minimum; cards
// never grow beyond 560, so this is the largest the picture is ever shown in the history.
constexpr QSize CARD_PREVIEW_BOX{560 - 18, 205};

}  // namespace

// The selectors match the object names and the aiThumbnailCaption property set in the bubble
// constructors below; renaming one side alone silently loses the styling.
const QString& ai_image_history_style() {
    static const QString style =
        QStringLiteral(
            "QFrame#aiUserMessageBubble { background: #eaf2ff; border: 1px solid #c7daf5; border-radius: 12px; }"
            "QLabel#aiUserMessageHeader { font-weight: bold; color: #3d5f8e; }"
            "QLabel#aiUserMessageText { font-size: 13px; color: #28384f; }"
            "QLabel[aiThumbnailCaption=\"true\"] { font-size: 10px; color: #64748b; }"
            "QFrame#aiAssistantMessageBubble { background: white; border: 1px solid #dfe3e8; border-radius: 12px; }"
            "QLabel#aiAssistantMessageHeader { font-weight: bold; color: #4e5968; }"
            "QLabel#aiAssistantPromptText { font-size: 12px; color: #4e5968; }"
            "QLabel#aiAssistantParameterSummary { font-size: 11px; color: #737983; }") +
        AI_IMAGE_RESULT_CARD_STYLE;
    return style;
}

// Turns a stored ISO time into local hours and minutes: 2024-05-01T08:30:15.123456Z becomes
// 2024-05-01T08:30:15.123+00:00 and reads 16:30 in a UTC+8 zone. Text without an offset is taken
// as local time already. Unreadable text gives an empty string, which leaves the bubble header
// without a time.
QString _display_time(const QString& created_at) {
    QString text = created_at.trimmed();
    if (text.endsWith(QLatin1Char('Z'))) {
        text.chop(1);
        text += QStringLiteral("+00:00");
    }
    // Stored times carry microseconds; the reader takes milliseconds.
    static const QRegularExpression fraction(QStringLiteral("(\\.\\d{3})\\d+"));
    // Matches only fractions of four or more digits and keeps the first three, so .123456 becomes
    // .123 while .123 stays as it is. The offset behind the digits is untouched.
    text.replace(fraction, QStringLiteral("\\1"));
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) return {};
    return time.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString _friendly_model_name(const QString& provider_id, const QString& model) {
    // A gateway turn ran on whatever model the server chose: it must not read as the demo.
    if (provider_id == COMMERCIAL_IMAGE_PROVIDER_ID) return GATEWAY_MODEL_LABEL;
    // Every other provider that is not Gemini, an empty id included, is labelled as the local
    // demo.
    if (provider_id != GEMINI_PROVIDER_ID) return LOCAL_DEMO_MODEL;
    for (const auto& [label, id] : GEMINI_MODEL_TIERS) {
        const QString named = QStringLiteral("Gemini ") + label;
        if (model == label || model == id || model == named) return named;
    }
    // A stored model that matches no tier by label, id or full name reads as the first tier, so
    // the tier list must not be empty.
    return QStringLiteral("Gemini ") + GEMINI_MODEL_TIERS.first().first;
}

// Gives the box in device pixels, so the decoded picture stays sharp on a scaled screen: at ratio
// 2 the 542x205 box becomes 1084x410. Without a card the ratio is 1. The box is part of the cache
// key, so the same file is decoded again for a screen with another ratio.
QSize result_card_picture_box(const QWidget* card) {
    const qreal ratio = card ? card->devicePixelRatioF() : 1.0;
    return CARD_PREVIEW_BOX * ratio;
}

// ----- picture loader ---------------------------------------------------------------------------

struct AIImagePictureLoader::Shared {
    // Held by shared_ptr from the loader and from each started job, so the mutex outlives the
    // loader while a decode is still running. The loader pointer is read and cleared only under
    // it.
    QMutex mutex;
    AIImagePictureLoader* loader = nullptr;
};

AIImagePictureLoader::AIImagePictureLoader(qint64 cache_bytes, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    // The cache counts cost in bytes; a zero or negative limit is raised to 1.
    cache_.setMaxCost(std::max<qint64>(1, cache_bytes));
    shared_->loader = this;
}

AIImagePictureLoader::~AIImagePictureLoader() {
    // A decode still running answers nobody; its posted answer dies with this object.
    const QMutexLocker lock(&shared_->mutex);
    // Taking the mutex waits for a worker that is just posting its answer, so no worker can post
    // to a loader that is already gone.
    shared_->loader = nullptr;
}

// Calls done with the picture, or with a null image when there is none. An empty path or a cache
// hit is answered before this returns, so callers must have their own state ready first; otherwise
// the answer comes later from deliver. Requests with the same key share one decode.
void AIImagePictureLoader::request(QObject* receiver, const QString& path, QSize box, Done done) {
    if (path.isEmpty() || !done) {
        if (done) done({});
        return;
    }
    const QString key = picture_key(path, box);
    if (const QImage* cached = cache_.object(key)) {
        done(*cached);
        return;
    }
    auto& queue = waiting_[key];
    // The receiver is stored twice for two uses: withdraw matches on asked_by, and deliver tests
    // receiver before calling back.
    queue.append(Waiter{receiver, receiver, std::move(done)});
    if (jobs_.contains(key)) {
        // Asked for again: it is wanted now.
        queue_.removeOne(key);
        // start_decodes takes from the end, so the latest request goes first: with A and B queued,
        // asking for A again gives B, A and A is decoded next.
        queue_.append(key);
    } else if (!running_.contains(key)) {
        // A key that is already running needs no new job; its waiter is served when that decode
        // arrives.
        jobs_.insert(key, Job{path, box});
        queue_.append(key);
    }
    start_decodes();
}

// Removes the receiver's requests under every key. A decode that is queued and has no waiter left
// is cancelled; one that other receivers still wait for stays.
void AIImagePictureLoader::withdraw(const QObject* receiver) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        it->removeIf([receiver](const Waiter& waiter) { return waiter.asked_by == receiver; });
        if (!it->isEmpty() || !jobs_.contains(it.key())) {
            ++it;
            continue;
        }
        // Not started: drop it. A running decode still lands in the cache.
        queue_.removeOne(it.key());
        // queue_ and jobs_ must hold the same keys, as start_decodes takes a key from one and
        // looks up its job in the other.
        jobs_.remove(it.key());
        it = waiting_.erase(it);
    }
}

// Fills the free decode slots. A key sits in queue_ and jobs_ until it starts here, then in
// running_ until deliver removes it, so request can tell the two states apart and never starts the
// same key twice at once.
void AIImagePictureLoader::start_decodes() {
    while (running_.size() < CONCURRENT_DECODES && !queue_.isEmpty()) {
        const QString key = queue_.takeLast();
        const Job job = jobs_.take(key);
        running_.insert(key);
        ++decodes_started_;
        // The job captures copies and the shared struct, never the loader itself, which may be
        // destroyed during the decode.
        picture_pool()->start([shared = shared_, key, path = job.path, box = job.box] {
            QImage image;
            try {
                // Decoding happens before the mutex is taken, so destroying the loader does not
                // wait for a slow file.
                image = decode_image(path, box);
            } catch (const std::exception&) {
                // An unreadable file shows the empty frame.
            }
            const QMutexLocker lock(&shared->mutex);
            if (!shared->loader) return;
            AIImagePictureLoader* loader = shared->loader;
            // Posted while the mutex is still held, which keeps the loader alive for the call. A
            // failed decode posts its null image too; without that answer the key would stay in
            // running_ and block a slot for good.
            QMetaObject::invokeMethod(
                loader, [loader, key, image] { loader->deliver(key, image); }, Qt::QueuedConnection);
        });
    }
}

// Runs on the loader's thread for each finished decode: frees the slot, caches the picture,
// answers the waiters and starts the next decodes.
void AIImagePictureLoader::deliver(const QString& key, const QImage& image) {
    running_.remove(key);
    // Null images are not cached, so a failed file is tried again at the next request. QCache
    // takes ownership and at once deletes an entry larger than its limit, so the waiters below get
    // the image itself, not the cached copy.
    if (!image.isNull()) cache_.insert(key, new QImage(image), std::max<qint64>(1, image.sizeInBytes()));
    // The list is taken out first, so a callback may call request or withdraw without changing the
    // list being walked.
    const QList<Waiter> waiters = waiting_.take(key);
    for (const Waiter& waiter : waiters) {
        if (waiter.receiver) waiter.done(image);
    }
    start_decodes();
}

// ----- user bubble ------------------------------------------------------------------------------

AIUserMessageBubble::AIUserMessageBubble(const AIImageMessage& shown, QWidget* parent)
    : QFrame(parent), message(shown) {
    setObjectName(QStringLiteral("aiUserMessageBubble"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(13, 10, 13, 10);
    layout->setSpacing(7);
    layout->addWidget(selectable(QStringLiteral("你  ·  ") + _display_time(message.created_at), this,
                                 QStringLiteral("aiUserMessageHeader")));
    text_label = selectable(message.text, this, QStringLiteral("aiUserMessageText"));
    text_label->setWordWrap(true);
    layout->addWidget(text_label);

    // Without pictures the bubble ends here, with no thumbnail row and empty lists for
    // load_pictures to walk.
    if (message.attachments.isEmpty() && message.selected_base_image.isEmpty()) return;
    auto* row = new QHBoxLayout;
    row->setSpacing(7);
    const auto column = [this, row](const QString& path, const QString& caption, const QString& name_object) {
        auto* box = new QVBoxLayout;
        box->setSpacing(3);
        if (!caption.isEmpty()) {
            QLabel* top = selectable(caption, this);
            top->setProperty("aiThumbnailCaption", true);
            box->addWidget(top);
        }
        // Created without a path, so building a long history decodes nothing; the path is kept for
        // load_pictures.
        auto* thumbnail = new _Thumbnail({}, QSize(72, 58), this);
        thumbnail->setToolTip(path);
        box->addWidget(thumbnail);
        QLabel* name = selectable(QFileInfo(path).fileName(), this, name_object);
        name->setProperty("aiThumbnailCaption", true);
        name->setMaximumWidth(110);
        name->setToolTip(path);
        box->addWidget(name);
        row->addLayout(box);
        thumbnails.append(thumbnail);
        // Both lists grow together, because load_pictures pairs them by index.
        thumbnail_paths_.append(path);
    };
    // The base image comes first and is the only one with a caption above it.
    if (!message.selected_base_image.isEmpty()) column(message.selected_base_image, QStringLiteral("基图"), {});
    for (const QString& path : message.attachments) column(path, {}, QStringLiteral("aiUserAttachmentFileName"));
    row->addStretch(1);
    layout->addLayout(row);
}

void AIUserMessageBubble::load_pictures(AIImagePictureLoader* loader) {
    if (pictures_) return;
    // Set before the requests: a cache hit calls back inside request, and the callback drops the
    // picture while this flag is false.
    pictures_ = true;
    loader_ = loader;
    for (qsizetype i = 0; i < thumbnails.size(); ++i) {
        _Thumbnail* thumbnail = thumbnails[i];
        if (!loader) {
            // Without a loader the thumbnail is given the path itself.
            thumbnail->set_path(thumbnail_paths_[i]);
            continue;
        }
        const QSize box = thumbnail->picture_box() * thumbnail->devicePixelRatioF();
        loader->request(thumbnail, thumbnail_paths_[i], box, [this, thumbnail](const QImage& image) {
            // Withdrawing removes waiting callbacks, but not one in a list that deliver has
            // already taken; this check stops that late picture from refilling a released bubble.
            if (pictures_) thumbnail->show_image(image);
        });
    }
}

// Withdraws first, so queued decodes nobody else wants are dropped, then empties the thumbnails.
// Clearing the flag lets a later load_pictures ask again.
void AIUserMessageBubble::release_pictures() {
    if (!pictures_) return;
    pictures_ = false;
    for (_Thumbnail* thumbnail : std::as_const(thumbnails)) {
        if (loader_) loader_->withdraw(thumbnail);
        thumbnail->show_image({});
    }
}

// ----- assistant bubble -------------------------------------------------------------------------

AIAssistantMessageBubble::AIAssistantMessageBubble(const AIImageMessage& shown,
                                                   const AIImageGenerationResults& produced,
                                                   const AIImageGenerationTask& source_task, bool read_only,
                                                   QWidget* parent)
    : QFrame(parent), message(shown), task(source_task), results(produced) {
    setObjectName(QStringLiteral("aiAssistantMessageBubble"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(13, 10, 13, 12);
    layout->setSpacing(8);
    layout->addWidget(selectable(QStringLiteral("AI  ·  ") + _display_time(message.created_at), this,
                                 QStringLiteral("aiAssistantMessageHeader")));
    QLabel* prompt =
        selectable(QStringLiteral("提示词：") + task.prompt, this, QStringLiteral("aiAssistantPromptText"));
    prompt->setWordWrap(true);
    layout->addWidget(prompt);

    // The provider comes from the first result that names one. With no results, or none that names
    // a provider, the turn is labelled as the local demo.
    QString provider_id;
    for (const AIImageGenerationResult& result : results) {
        if (!result.provider.isEmpty()) {
            provider_id = result.provider;
            break;
        }
    }
    if (provider_id.isEmpty()) provider_id = LOCAL_DEMO_PROVIDER_ID;
    const AIImageGenerationParameters& parameters = task.parameters;
    const QString model = _friendly_model_name(provider_id, parameters.model);
    QLabel* summary = selectable(QStringLiteral("模型：%1  ·  比例：%2  ·  生成数量：%3  ·  风格：%4")
                                     .arg(model, parameters.aspect_ratio)
                                     .arg(parameters.generation_count)
                                     .arg(parameters.style),
                                 this, QStringLiteral("aiAssistantParameterSummary"));
    summary->setWordWrap(true);
    layout->addWidget(summary);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Two cards to a row, filled left to right: the fifth result, index 4, lands in row 2, column
    // 0. Two minimum widths and the gap need 530 pixels.
    for (qsizetype index = 0; index < results.size(); ++index) {
        auto* card = new AIImageResultCard(results[index], task, this, model, read_only, true, true);
        card->setMinimumWidth(260);
        grid->addWidget(card, int(index / 2), int(index % 2));
        connect(card, &AIImageResultCard::preview_requested, this, &AIAssistantMessageBubble::preview_requested);
        connect(card, &AIImageResultCard::save_to_board_requested, this,
                &AIAssistantMessageBubble::save_to_board_requested);
        connect(card, &AIImageResultCard::save_to_library_requested, this,
                &AIAssistantMessageBubble::save_to_library_requested);
        connect(card, &AIImageResultCard::continue_edit_requested, this,
                &AIAssistantMessageBubble::continue_edit_requested);
        connect(card, &AIImageResultCard::similar_requested, this, &AIAssistantMessageBubble::similar_requested);
        result_cards.append(card);
    }
    if (!results.isEmpty()) layout->addLayout(grid);
}

// Each card takes its picture from the first source that applies: the image still in memory, a
// direct decode when there is no loader, or the loader. The direct decode blocks the calling
// thread until the file is read.
void AIAssistantMessageBubble::load_pictures(AIImagePictureLoader* loader) {
    if (pictures_) return;
    pictures_ = true;
    loader_ = loader;
    for (AIImageResultCard* card : std::as_const(result_cards)) {
        if (!card->result.image.isNull()) {
            card->set_display_picture(card->result.image);
            continue;
        }
        if (!loader) {
            QImage image;
            try {
                if (!card->result.path.isEmpty())
                    image = decode_image(card->result.path, result_card_picture_box(card));
            } catch (const std::exception&) {
            }
            // After an empty path or a failed decode the image is still null, and setting it
            // clears the card.
            card->set_display_picture(image);
            continue;
        }
        loader->request(card, card->result.path, result_card_picture_box(card), [this, card](const QImage& image) {
            if (pictures_) card->set_display_picture(image);
        });
    }
}

void AIAssistantMessageBubble::release_pictures() {
    if (!pictures_) return;
    pictures_ = false;
    for (AIImageResultCard* card : std::as_const(result_cards)) {
        if (loader_) loader_->withdraw(card);
        // Only the displayed picture goes; result.image stays with the card, so an in-memory
        // result can be shown again without a decode.
        card->set_display_picture({});
    }
}

}  // namespace qimu
