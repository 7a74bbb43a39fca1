#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include "ai/image/ai_image_workbench.h"
#include "core/json.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Images generated, edited and varied with the user's own Gemini key through the Interactions
// endpoint: one request per image, one after another, each image retried at most once. Everything
// runs on the GUI thread through an asynchronous transport.

namespace qimu {

class GeminiCredentialStore;

// A failure of this module; the message is a cleaned Chinese sentence shown to the user.
class GeminiImageError : public AIImageError {
public:
    using AIImageError::AIImageError;
};

inline const QString GEMINI_FAST_MODEL = QStringLiteral("gemini-3.1-flash-image");
inline const QString GEMINI_QUALITY_MODEL = QStringLiteral("gemini-3-pro-image");
// Tier label shown → model id stored, in the order the pages offer them.
using GeminiModelTiers = QList<QPair<QString, QString>>;
inline const GeminiModelTiers GEMINI_MODEL_TIERS{{QStringLiteral("快速"), GEMINI_FAST_MODEL},
                                                 {QStringLiteral("高品质"), GEMINI_QUALITY_MODEL}};
inline const QStringList GEMINI_ASPECT_RATIOS{QStringLiteral("1:1"), QStringLiteral("2:3"),  QStringLiteral("3:2"),
                                              QStringLiteral("3:4"), QStringLiteral("4:3"),  QStringLiteral("4:5"),
                                              QStringLiteral("5:4"), QStringLiteral("16:9"), QStringLiteral("21:9"),
                                              QStringLiteral("9:16")};

inline constexpr int DEFAULT_TIMEOUT_MS = 120000;
inline constexpr int DEFAULT_RETRY_DELAY_MS = 2500;
inline constexpr int MAX_RETRY_AFTER_MS = 10000;
inline constexpr int MAX_RETRIES_PER_IMAGE = 1;
inline constexpr qint64 MAX_INLINE_REQUEST_BYTES = 19'000'000;
// The shortest time limit a provider accepts for one generation request.
inline constexpr int MIN_TIMEOUT_MS = 10000;
// The longest time limit of the connection test.
inline constexpr int CONNECTION_TEST_TIMEOUT_MS = 30000;

inline const QString GEMINI_RETRYING_MESSAGE = QStringLiteral("首次生成未成功，正在自动重试 1 次……");
inline const QString GEMINI_HIDDEN_KEY = QStringLiteral("[API Key 已隐藏]");
inline const QString GEMINI_HIDDEN_IMAGE_DATA = QStringLiteral("[图片数据已隐藏]");

// GEMINI_INTERACTIONS_URL: every generation request is a POST here.
QString gemini_interactions_url();
// GEMINI_MODEL_URL for one model id, percent-encoded.
QString gemini_model_url(const QString& model_id);

// The replaceable boundary between the provider and the network. Each sent request ends with
// exactly one `completed` or `failed`, unless it was cancelled; `retry_after_received` comes
// before that end.
class GeminiTransport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts one request. `payload` none: no body. Throws GeminiImageError when the id is already
    // in flight or the request cannot be started.
    virtual void send(const QString& request_id, const QString& method, const QString& url, const QString& api_key,
                      const std::optional<QByteArray>& payload, int timeout_ms) = 0;
    // Aborts the request; no signal follows for it.
    virtual void cancel(const QString& request_id) = 0;
    // Cancels every request in flight.
    virtual void shutdown() = 0;

signals:
    void completed(const QString& request_id, int status, const QByteArray& body);
    // category: "timeout" or "network".
    void failed(const QString& request_id, const QString& category);
    void retry_after_received(const QString& request_id, const QString& value);
};

// Qt's asynchronous network client on the GUI thread. Redirects are never followed (the key header
// would travel to another host), certificates are always verified, and an answer larger than the
// program's HTTP body cap fails as "network".
class QtGeminiTransport : public GeminiTransport {
    Q_OBJECT

public:
    // A manager without a Qt parent is adopted; none: the transport makes its own.
    explicit QtGeminiTransport(QNetworkAccessManager* manager = nullptr, QObject* parent = nullptr,
                               qint64 max_body_bytes = -1);
    ~QtGeminiTransport() override;

    void send(const QString& request_id, const QString& method, const QString& url, const QString& api_key,
              const std::optional<QByteArray>& payload, int timeout_ms) override;
    void cancel(const QString& request_id) override;
    void shutdown() override;

    int in_flight() const { return static_cast<int>(pending_.size()); }

private:
    struct Pending {
        QNetworkReply* reply = nullptr;
        QTimer* timer = nullptr;
        QByteArray body;
        bool timed_out = false;
        bool too_large = false;
    };
    void read_available(const QString& request_id);
    void finish(const QString& request_id);
    void release(Pending& pending);

    QNetworkAccessManager* manager_ = nullptr;
    qint64 max_body_bytes_;
    QHash<QString, Pending> pending_;
};

class GeminiImageProvider : public AIImageProvider {
    Q_OBJECT

public:
    explicit GeminiImageProvider(std::shared_ptr<GeminiCredentialStore> credential_store = {},
                                 GeminiTransport* transport = nullptr, int timeout_ms = DEFAULT_TIMEOUT_MS,
                                 std::optional<GeminiModelTiers> model_tiers = std::nullopt,
                                 bool include_response_format = true, int retry_delay_ms = DEFAULT_RETRY_DELAY_MS,
                                 int max_retry_after_ms = MAX_RETRY_AFTER_MS, QObject* parent = nullptr);
    ~GeminiImageProvider() override;

    void generate_images(const AIImageGenerationTask& task) override;
    void edit_images(const AIImageGenerationTask& task) override;
    void continue_from_image(const AIImageGenerationTask& task) override;
    // Drops the task's job (every job for none) without a signal.
    void cancel(const std::optional<QString>& task_id) override;

    bool offers_connection_test() const override { return true; }
    void test_connection(const QString& model) override;
    // Cancels every job and a running connection test without answering, then the transport.
    void shutdown() override;
    std::shared_ptr<GeminiCredentialStore> credential_store() const override { return credential_store_; }

    GeminiTransport* transport() const { return transport_; }
    int timeout_ms() const { return timeout_ms_; }
    // The model id a tier label or id stands for; empty when it is no acceptable id.
    QString resolve_model(const QString& model) const;
    // The pause of the task's scheduled retry, while one is pending. For diagnostics and tests.
    std::optional<int> scheduled_retry_ms(const QString& task_id) const;
    bool is_running(const QString& task_id) const { return jobs_.contains(task_id); }
    int idle_retry_timers() const { return static_cast<int>(idle_timers_.size()); }

    // The pause before a retry for a "Retry-After" value (seconds or an HTTP date), kept between
    // 0 and `max_ms`; `fallback_ms` when there is none or it cannot be read.
    static int retry_pause_ms(const QString& retry_after, int fallback_ms, int max_ms);

    // Reading answers; pure functions of the body and the key to hide.
    // The first decodable image; throws GeminiImageError with the failure text otherwise.
    static QImage _extract_image(const QByteArray& body, const QString& api_key);
    static QList<Json> _interaction_image_blocks(const Json& body);
    static std::optional<QString> _interaction_failure_message(const Json& body, const QString& api_key);
    static QString _no_image_diagnostic(const Json& body, const QString& api_key);
    static QString _usage_diagnostic(const Json& usage);
    static QString _http_error_message(int status, const QByteArray& body, const QString& api_key);
    // (upper-cased error status, error message), both possibly empty.
    static std::pair<QString, QString> _google_error_details(const QByteArray& body);
    static bool _should_retry(int status, const QByteArray& body);
    static QString _sanitize_error_message(const QString& text, const QString& api_key);

    struct _GenerationJob;

private:
    void start(const AIImageGenerationTask& task, const QString& mode);
    std::optional<QString> read_key(QString* refusal) const;
    void send_next(_GenerationJob& job);
    void fail_job(const QString& task_id, const QString& message);
    void schedule_retry(_GenerationJob& job, const QString& retry_after);
    void retry_timer_fired(const QString& task_id);
    void return_timer(QTimer* timer);
    void drop_request(_GenerationJob& job);
    void on_completed(const QString& request_id, int status, const QByteArray& body);
    void on_failed(const QString& request_id, const QString& category);
    void on_retry_after(const QString& request_id, const QString& value);
    void finish_connection_test(int status, const QByteArray& body);
    void end_connection_test(bool ok, const QString& message);

    std::shared_ptr<GeminiCredentialStore> credential_store_;
    GeminiTransport* transport_ = nullptr;
    int timeout_ms_;
    GeminiModelTiers model_tiers_;
    bool include_response_format_;
    int retry_delay_ms_;
    int max_retry_after_ms_;

    QHash<QString, std::shared_ptr<_GenerationJob>> jobs_;
    QHash<QString, QString> request_tasks_;  // request id → task id
    QHash<QString, QString> retry_after_;    // request id → "Retry-After" value
    QList<QTimer*> idle_timers_;
    QString connection_request_;
    QString connection_key_;
};

}  // namespace qimu
