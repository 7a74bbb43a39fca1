#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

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

// Analysis through the cloud gateway. The service runs and bills the job and returns the report;
// nothing of it is made up locally. Shared by pool workers, so its only state is behind a lock.
class CommercialAnalysisProvider : public AnalysisProvider {
public:
    // A job that outlived its wait is remembered this long for a retry of the same request.
    static constexpr std::chrono::minutes PENDING_JOB_LIFETIME{60};
    static constexpr std::size_t MAX_PENDING_JOBS = 64;

    explicit CommercialAnalysisProvider(std::shared_ptr<CommercialAIClient> client);

    QString provider_id() const override { return COMMERCIAL_PROVIDER_ID; }
    AnalysisReport analyze(const AnalysisRequest& request) override;
    // The timeout is accepted for the common provider shape; the configured request limit applies.
    GeminiAnalysisConnectionStatus test_connection(double timeout = 20);

    // What makes two runs the same gateway request: the provider, the job payload and the image
    // paths (the images themselves are not sent). The request id and the time limit are not part of it.
    static QString pending_key(const AnalysisRequest& request);
    // The job still running for this request, if one is remembered. For diagnostics and tests.
    std::optional<QString> pending_job(const AnalysisRequest& request) { return pending_job(pending_key(request)); }

private:
    std::optional<QString> pending_job(const QString& key);

    struct PendingJob {
        QString job_id;
        std::chrono::steady_clock::time_point since;
    };
    void remember_pending(const QString& key, const QString& job_id);
    void forget_pending(const QString& key);

    std::shared_ptr<CommercialAIClient> client_;
    std::mutex pending_mutex_;
    std::map<QString, PendingJob> pending_;
};

}  // namespace qimu
