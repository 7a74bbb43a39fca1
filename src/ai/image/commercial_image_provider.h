#pragma once

#include <chrono>
#include <memory>

#include "ai/image/ai_image_workbench.h"

namespace qimu {

class CommercialAIClient;

inline const QString COMMERCIAL_IMAGE_OPERATION = QStringLiteral("ai_image");
inline const QString COMMERCIAL_CONNECTION_OK_MESSAGE = QStringLiteral("栖木商业 AI Gateway 可用");

// Image tasks as jobs of the cloud AI gateway. Each task runs on a worker thread of its own that
// creates the job, waits for it and downloads its pictures; the workers share only the job table,
// never the provider, and every signal is emitted on the provider's (GUI) thread.
class CommercialImageProvider : public AIImageProvider {
    Q_OBJECT

public:
    // How long shutdown and the destructor wait for running workers.
    static constexpr std::chrono::milliseconds SHUTDOWN_WAIT{3000};

    explicit CommercialImageProvider(std::shared_ptr<CommercialAIClient> client,
                                     QString provider_id = COMMERCIAL_IMAGE_PROVIDER_ID, QObject* parent = nullptr);
    ~CommercialImageProvider() override;

    // Whatever the instance's own id, its results are the gateway's.
    QString result_provider_id() const override { return COMMERCIAL_IMAGE_PROVIDER_ID; }

    void generate_images(const AIImageGenerationTask& task) override;
    void edit_images(const AIImageGenerationTask& task) override;
    void continue_from_image(const AIImageGenerationTask& task) override;
    // Asks the gateway, from a worker, to cancel the task's job when it exists; no signal.
    void cancel(const std::optional<QString>& task_id) override;

    bool offers_connection_test() const override { return true; }
    // The model is not used: the gateway chooses. Answered by connection_tested from a worker.
    void test_connection(const QString& model) override;
    // Cancels every job, stops every worker's calls and waits up to SHUTDOWN_WAIT; the tasks it
    // stopped end without a signal.
    void shutdown() override;

    // The gateway job of a running task, once created. For diagnostics and tests.
    std::optional<QString> active_job(const QString& task_id) const;
    // The wait for one job; 120 s and 0.25 s unless a test shortens them.
    void set_job_wait(double timeout_seconds, double interval_seconds);

    struct Shared;

private:
    void start(const AIImageGenerationTask& task, const QString& mode);
    void cancel_job_later(const QString& job_id);

    std::shared_ptr<CommercialAIClient> client_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qimu
