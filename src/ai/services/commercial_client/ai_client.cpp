/*
 * Wraps the AI endpoints of the service: catalog, wallet, ledger, jobs and assets. Requests go
 * through the shared DesktopAuthClient, and JSON replies have their shape checked before a caller
 * sees them, with a malformed one turned into an exception. A job is created first, and its
 * returned id is then used to query, cancel or wait for it; the client itself remembers no jobs.
 * Calls block, and waiting also sleeps on the calling thread, so they belong on a worker thread.
 */
#include "ai/services/commercial_client/ai_client.h"

#include <chrono>
#include <thread>

#include <QUrl>
#include <QUuid>

namespace qimu {
namespace {

using Clock = std::chrono::steady_clock;

// Non-string values become their JSON text, so an id sent as the number 17 reads as "17". Null
// gives an empty string.
QString text_of(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    if (value.is_null()) return {};
    return from_std(value.dump());
}

// Reads an amount leniently: missing, null and blank text count as 0, 12.9 is cut to 12, and " 42
// " becomes 42. Text such as "abc" or "12.5", and any array or object, throws a validation error.
// Negative amounts are raised to 0.
qint64 whole_number(const Json& object, const char* key) {
    if (!object.contains(key)) return 0;
    const Json& value = object[key];
    qint64 number = 0;
    if (value.is_null()) return 0;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        number = value.get<qint64>();
    } else if (value.is_number_float()) {
        number = static_cast<qint64>(value.get<double>());
    } else if (value.is_string()) {
        const QString text = text_of(value).trimmed();
        bool ok = true;
        if (!text.isEmpty()) number = text.toLongLong(&ok);
        if (!ok) throw Error(QStringLiteral("AI 算力余额响应无效。"), ErrorKind::Validation);
    } else {
        throw Error(QStringLiteral("AI 算力余额响应无效。"), ErrorKind::Validation);
    }
    return qMax<qint64>(0, number);
}

bool truth(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number()) return value.get<double>() != 0;
    // empty() looks at containers and is false even for an empty string, hence the separate
    // comparison with "". Any other text is true, including "false" and "0".
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty() && value != Json("");
    return false;
}

// A missing or non-array list is an error, but entries that are not objects are dropped silently,
// so the result can be shorter than the reply. An empty list is valid.
Json object_entries(const Json& reply, const char* key, const QString& invalid) {
    if (!reply.is_object() || !reply.contains(key) || !reply[key].is_array()) throw CommercialNetworkError(invalid);
    Json entries = Json::array();
    for (const Json& entry : reply[key]) {
        if (entry.is_object()) entries.push_back(entry);
    }
    return entries;
}

// An unset callback means the caller cannot cancel.
void raise_if_cancelled(const CancelCheck& cancelled) {
    if (cancelled && cancelled()) {
        throw CommercialNetworkError(QStringLiteral("请求已取消。"), std::nullopt, REQUEST_CANCELLED_CODE);
    }
}

}  // namespace

AIWalletStatus AIWalletStatus::from_reply(const Json& reply) {
    AIWalletStatus status;
    status.balance = whole_number(reply, "balance");
    // The three amounts are taken as sent; none is calculated from the others.
    status.reserved_balance = whole_number(reply, "reserved_balance");
    status.available_balance = whole_number(reply, "available_balance");
    // A missing, null or empty type leaves the struct's default in place.
    if (reply.contains("credit_type") && !reply["credit_type"].is_null()) {
        const QString type = text_of(reply["credit_type"]);
        if (!type.isEmpty()) status.credit_type = type;
    }
    status.ai_enabled = reply.contains("ai_enabled") && truth(reply["ai_enabled"]);
    return status;
}

// Any other status, including an empty or unknown one, keeps wait_for_job() polling.
bool is_final_job_status(const QString& status) {
    return status == QLatin1String("failed") || status == QLatin1String("settled") ||
           status == QLatin1String("cancelled");
}

// Slashes are escaped as well: "a/b" becomes "a%2Fb" and stays a single path segment.
QString encode_path_segment(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

CommercialAIClient::CommercialAIClient(std::shared_ptr<DesktopAuthClient> auth) : auth_(std::move(auth)) {}

Json CommercialAIClient::catalog() {
    return object_entries(auth_->request(QStringLiteral("/ai/catalog")), "models",
                          QStringLiteral("AI 模型目录响应无效。"));
}

AIWalletStatus CommercialAIClient::wallet() {
    const Json reply = auth_->request(QStringLiteral("/ai/wallet"));
    if (!reply.is_object()) throw CommercialNetworkError(QStringLiteral("AI 算力余额响应无效。"));
    return AIWalletStatus::from_reply(reply);
}

Json CommercialAIClient::ledger(int limit) {
    // A limit of 0 is sent as 1, and 500 as 200.
    const int bounded = qBound(1, limit, 200);
    return object_entries(auth_->request(QStringLiteral("/ai/ledger?limit=%1").arg(bounded)), "entries",
                          QStringLiteral("AI 账本响应无效。"));
}

Json CommercialAIClient::create_job(const QString& operation_type, const Json& payload,
                                    const std::optional<QString>& model_code,
                                    const std::optional<QString>& idempotency_key, const CancelCheck& cancelled) {
    Json body = Json::object();
    body["operation_type"] = to_std(operation_type);
    // Without a key from the caller, each call sends a new UUID, so a caller repeating the same
    // job must pass the same key again.
    body["idempotency_key"] =
        to_std(idempotency_key ? *idempotency_key : QUuid::createUuid().toString(QUuid::WithoutBraces));
    body["model_code"] = model_code ? Json(to_std(*model_code)) : Json(nullptr);
    body["payload"] = payload;
    Json reply;
    try {
        reply = auth_->request(QStringLiteral("/ai/jobs"), QStringLiteral("POST"), body, true, cancelled);
    } catch (const CommercialNetworkError& e) {
        // Only the message is replaced; status and code are kept so that callers can still tell
        // this case apart. Other errors pass through unchanged.
        if (e.code() == QLatin1String("AI_CREDITS_INSUFFICIENT")) {
            throw CommercialNetworkError(AI_CREDITS_INSUFFICIENT_MESSAGE, e.status_code(), e.code());
        }
        throw;
    }
    if (!reply.is_object() || !reply.contains("job_id") || text_of(reply["job_id"]).isEmpty()) {
        throw CommercialNetworkError(QStringLiteral("AI 任务创建响应无效。"));
    }
    return reply;
}

Json CommercialAIClient::job_status(const QString& job_id, const CancelCheck& cancelled) {
    const Json reply = auth_->request(QStringLiteral("/ai/jobs/") + encode_path_segment(job_id), QStringLiteral("GET"),
                                      std::nullopt, true, cancelled);
    // The reply must name the job that was asked for. Ids are compared as text, so a numeric 17
    // matches "17".
    if (!reply.is_object() || !reply.contains("job_id") || text_of(reply["job_id"]) != job_id) {
        throw CommercialNetworkError(QStringLiteral("AI 任务状态响应无效。"));
    }
    return reply;
}

Json CommercialAIClient::cancel_job(const QString& job_id) {
    const Json reply =
        auth_->request(QStringLiteral("/ai/jobs/") + encode_path_segment(job_id) + QStringLiteral("/cancel"),
                       QStringLiteral("POST"), Json::object());
    if (!reply.is_object()) throw CommercialNetworkError(QStringLiteral("AI 任务取消响应无效。"));
    return reply;
}

QByteArray CommercialAIClient::download_asset(const QString& reference, const CancelCheck& cancelled) {
    static const QString scheme = QStringLiteral("ai-assets://");
    const QString invalid = QStringLiteral("AI 图片资产引用无效。");
    if (!reference.startsWith(scheme)) throw CommercialNetworkError(invalid);
    const QString rest = reference.mid(scheme.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash <= 0 || slash == rest.size() - 1) throw CommercialNetworkError(invalid);
    const auto encode = [](const QString& part) { return QString::fromLatin1(QUrl::toPercentEncoding(part, "/")); };
    return auth_->request_bytes(
        QStringLiteral("/ai/assets/") + encode(rest.left(slash)) + QLatin1Char('/') + encode(rest.mid(slash + 1)), true,
        cancelled);
}

// Polls at least once, because the deadline is checked only after a reply. It is not checked
// during the sleep, so the wait can overrun: with a timeout of 5 and an interval of 2 seconds,
// polls fall at about 0, 2, 4 and 6. Giving up throws the pending code and does not cancel the
// job.
Json CommercialAIClient::wait_for_job(const QString& job_id, double timeout_seconds, double interval_seconds,
                                      const CancelCheck& cancelled) {
    const auto to_duration = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const auto deadline = Clock::now() + to_duration(qMax(timeout_seconds, 0.1));
    // The lower bound keeps a zero or negative interval from turning the loop into back-to-back
    // requests.
    const auto interval = to_duration(qMax(interval_seconds, 0.02));
    for (;;) {
        raise_if_cancelled(cancelled);
        Json job = job_status(job_id, cancelled);
        // A missing status reads as empty text and so counts as not final.
        if (is_final_job_status(text_of(job.value("status", Json())))) return job;
        if (Clock::now() >= deadline) {
            throw CommercialNetworkError(QStringLiteral("AI 任务仍在服务器运行，可稍后重新查询。"), std::nullopt,
                                         AI_JOB_PENDING_CODE);
        }
        // Sleep in short slices so that a cancel is seen promptly.
        const auto wake = Clock::now() + interval;
        while (Clock::now() < wake) {
            raise_if_cancelled(cancelled);
            // The last slice is cut to the time left; if the wake time has just passed, the
            // negative duration returns at once.
            std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(20)));
        }
    }
}

}  // namespace qimu
