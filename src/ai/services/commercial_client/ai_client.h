#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "ai/services/commercial_client/auth_client.h"
#include "core/json.h"

namespace qimu {

inline const QString AI_CREDITS_INSUFFICIENT_MESSAGE = QStringLiteral("AI 算力余额不足，请购买或充值 AI 算力。");
inline const QString AI_JOB_PENDING_CODE = QStringLiteral("AI_JOB_PENDING");

// The user's AI credits as the wallet reply gave them; every number at least 0.
struct AIWalletStatus {
    qint64 balance = 0;
    qint64 reserved_balance = 0;
    qint64 available_balance = 0;
    QString credit_type = QStringLiteral("ai_credit");
    bool ai_enabled = false;

    // Throws Error when a number cannot be read as one.
    static AIWalletStatus from_reply(const Json& reply);
};

// "failed", "settled" and "cancelled"; anything else still runs.
bool is_final_job_status(const QString& status);
// Percent-encodes one path segment: "/" and "?" stay inside it.
QString encode_path_segment(const QString& text);

// The AI gateway: catalogue, wallet, ledger, jobs and their assets. Every call goes through the
// sign-in client, so it carries the access token and renews it when needed. No state of its own.
class CommercialAIClient {
public:
    explicit CommercialAIClient(std::shared_ptr<DesktopAuthClient> auth);

    const std::shared_ptr<DesktopAuthClient>& auth() const { return auth_; }

    Json catalog();
    AIWalletStatus wallet();
    Json ledger(int limit = 50);
    Json create_job(const QString& operation_type, const Json& payload,
                    const std::optional<QString>& model_code = std::nullopt,
                    const std::optional<QString>& idempotency_key = std::nullopt, const CancelCheck& cancelled = {});
    Json job_status(const QString& job_id, const CancelCheck& cancelled = {});
    Json cancel_job(const QString& job_id);
    QByteArray download_asset(const QString& reference, const CancelCheck& cancelled = {});
    // Reads at least once; a set `cancelled` ends the wait with "请求已取消。" (the job keeps running).
    Json wait_for_job(const QString& job_id, double timeout_seconds = 120.0, double interval_seconds = 0.25,
                      const CancelCheck& cancelled = {});

private:
    std::shared_ptr<DesktopAuthClient> auth_;
};

}  // namespace qimu
