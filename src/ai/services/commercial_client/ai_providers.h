#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ai/services/ai_analysis_provider.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/gemini_analysis_provider.h"

namespace qimu {

inline const QString COMMERCIAL_PROVIDER_ID = QStringLiteral("commercial-cloud");
inline const QString COMMERCIAL_PROVIDER_DISPLAY_NAME = QStringLiteral("栖木商业 AI Gateway");
inline const QString COMMERCIAL_RESULT_INVALID_MESSAGE = QStringLiteral("栖木商业 AI Gateway 未返回可用的分析报告。");
inline const QString COMMERCIAL_RESULT_INVALID_CODE = QStringLiteral("AI_RESULT_INVALID");
inline const QString COMMERCIAL_DEFAULT_DISCLAIMER =
    QStringLiteral("结果经栖木商业 AI Gateway 生成，结论仍需人工复核。");

// Throws CommercialNetworkError unless the job's status is "settled".
void _require_settled(const Json& job);

// Gateway jobs that outlived their wait, found again by what was asked: a retry of the same ask
// waits for the job already running instead of creating, and billing, a second one. A job is
// forgotten at the gateway's first final answer about it (its end, or a refusal such as an
// expired job, another account's job or a bad reply); a poll that got no answer at all, or only
// the gateway's passing trouble (502, 503, 504, a throttle), keeps it.
// Shared by worker threads.
class RememberedGatewayJobs {
public:
    static constexpr std::chrono::minutes LIFETIME{60};
    static constexpr std::size_t MAX_JOBS = 64;

    // What makes two asks one job: the account the client acts for, the operation, and `identity`,
    // everything sent that shapes the result.
    static QString key(const CommercialAIClient& client, const QString& operation, const Json& identity);

    std::optional<QString> find(const QString& key);

    // Waits for the job remembered under `key`, or creates one and waits for it. `started` learns
    // the job's id before the wait. Throws what the client throws.
    Json run(CommercialAIClient& client, const QString& key, const QString& operation, const Json& payload,
             const QString& idempotency_key, double timeout_seconds, double interval_seconds,
             const CancelCheck& cancelled, const std::function<void(const QString&)>& started = {});

private:
    struct Entry {
        QString job_id;
        std::chrono::steady_clock::time_point since;
    };
    void remember(const QString& key, const QString& job_id);
    // Only while `job_id` is the job remembered under `key`.
    void forget(const QString& key, const QString& job_id);

    std::mutex mutex_;
    std::map<QString, Entry> jobs_;
};

// Analysis through the cloud gateway. The service runs and bills the job and returns the report;
// nothing of it is made up locally. Shared by pool workers, so its only state is behind a lock.
class CommercialAnalysisProvider : public AnalysisProvider {
public:
    explicit CommercialAnalysisProvider(std::shared_ptr<CommercialAIClient> client);

    QString provider_id() const override { return COMMERCIAL_PROVIDER_ID; }
    AnalysisReport analyze(const AnalysisRequest& request) override;
    // The timeout is accepted for the common provider shape; the configured request limit applies.
    GeminiAnalysisConnectionStatus test_connection(double timeout = 20);

    // What makes two runs the same gateway request: the account, the provider, the job payload and
    // the image paths (the images themselves are not sent). The request id and the time limit are
    // not part of it.
    QString pending_key(const AnalysisRequest& request) const;
    // The job still running for this request, if one is remembered. For diagnostics and tests.
    std::optional<QString> pending_job(const AnalysisRequest& request) { return jobs_.find(pending_key(request)); }

private:
    std::shared_ptr<CommercialAIClient> client_;
    RememberedGatewayJobs jobs_;
};

}  // namespace qimu
