/*
 * Runs an analysis as a billed job at the cloud gateway and turns the job's result into an
 * AnalysisReport. analyze() builds the payload, derives a key from what was asked and hands both
 * to RememberedGatewayJobs::run, which picks up a remembered job or creates one, then waits for
 * it. A wait that ends without a verdict leaves the job id in a mutex-guarded map for the next
 * attempt; other outcomes remove it. The returned job must then be settled, hold a readable report
 * and match the requested module before gateway data is laid over the report's fields.
 */
#include "ai/services/commercial_client/ai_providers.h"

#include <QUuid>

#include "ai/services/commercial_client/report_from_dict.h"
#include "core/hashing.h"
#include "core/logging.h"

namespace qimu {
namespace {

// Strings come back without their JSON quotes, null as an empty string and other values as JSON
// text, so a job id sent as the number 7 reads as "7".
QString text_of(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    if (value.is_null()) return {};
    return from_std(value.dump());
}

// Lenient, because these numbers only feed report metadata: a float is truncated (12.7 gives 12),
// the string " 42 " gives 42, and a missing, null or unparsable value, such as the string "12.7",
// gives 0 instead of failing the report.
qint64 credits(const Json& job, const char* key) {
    if (!job.contains(key)) return 0;
    const Json& value = job[key];
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) return static_cast<qint64>(value.get<double>());
    if (value.is_string()) return text_of(value).trimmed().toLongLong();
    return 0;
}

// Also part of pending_key(), so whatever is added here must come out the same on a retry; a
// timestamp or random id would keep a running job from being found again.
Json job_payload(const AnalysisRequest& request) {
    Json text_inputs = Json::object();
    for (const auto& [key, value] : request.text_inputs()) text_inputs[to_std(key)] = to_std(value);
    Json selections = Json::object();
    for (const auto& [key, values] : request.selections()) {
        Json list = Json::array();
        for (const QString& v : values) list.push_back(to_std(v));
        selections[to_std(key)] = list;
    }
    Json payload = Json::object();
    payload["module_key"] = to_std(request.module_key());
    payload["text_inputs"] = text_inputs;
    payload["selections"] = selections;
    payload["image_count"] = request.image_paths().size();
    payload["model_profile"] = to_std(request.model_profile());
    payload["estimated_output_units"] = 320;
    return payload;
}

[[noreturn]] void throw_cancelled() {
    throw CommercialNetworkError(QStringLiteral("请求已取消。"), std::nullopt, REQUEST_CANCELLED_CODE);
}

}  // namespace

// A missing or null status counts as not settled. The job's own error_code travels on in the
// exception, with AI_PROVIDER_FAILED in its place when absent or empty, so callers can tell
// failures apart where the message is the same.
void _require_settled(const Json& job) {
    if (text_of(job.value("status", Json())) == QLatin1String("settled")) return;
    QString code = job.contains("error_code") ? text_of(job["error_code"]) : QString();
    if (code.isEmpty()) code = QStringLiteral("AI_PROVIDER_FAILED");
    throw CommercialNetworkError(code == QLatin1String("GOOGLE_REQUEST_REJECTED")
                                     ? QStringLiteral("AI服务请求参数异常，请稍后重试。")
                                     : QStringLiteral("商业 AI 任务未能完成，请稍后重试。"),
                                 std::nullopt, code);
}

// ---------------------------------------------------------------------------------------------
// Remembered jobs

namespace {

// A status poll that ended without an answer about the job: the job may still run at the service.
// Only the service's word about the job itself ends it (done, failed, expired, unknown, another
// account's, or a reply that cannot be about it); a missing answer, the gateway's or a proxy's
// passing trouble, an expired sign-in or a throttled call say nothing about the job.
bool job_may_still_run(const CommercialNetworkError& e, const CancelCheck& cancelled) {
    // The order matters: a wait that ran out keeps the job even if the user cancels at that
    // moment, since analyze() does not cancel the job on this code either. The cancel test
    // precedes the no-answer test so that a poll broken off by cancelling does not leave the job
    // remembered.
    if (e.code() == AI_JOB_PENDING_CODE) return true;
    if (cancelled && cancelled()) return false;
    if (e.got_no_answer()) return true;
    switch (e.status_code().value_or(0)) {
        case 401:  // the sign-in, not the job
        case 408:
        case 429:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Hashes the three parts as one JSON document, whose structure keeps them apart; plain joining
// would make "a" + "bc" equal "ab" + "c". Without an auth client the account part is empty.
QString RememberedGatewayJobs::key(const CommercialAIClient& client, const QString& operation, const Json& identity) {
    const QString account = client.auth() ? client.auth()->account_key() : QString();
    const Json whole{{"account", to_std(account)}, {"operation", to_std(operation)}, {"identity", identity}};
    return sha256_hex(QByteArray::fromStdString(whole.dump()));
}

std::optional<QString> RememberedGatewayJobs::find(const QString& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are dropped during lookup. Age counts from the last remember(), so a job
    // whose wait runs out again gets another 60 minutes; at exactly 60 it is still kept.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        it = now - it->second.since > LIFETIME ? jobs_.erase(it) : std::next(it);
    }
    const auto it = jobs_.find(key);
    if (it == jobs_.end()) return std::nullopt;
    return it->second.job_id;
}

void RememberedGatewayJobs::remember(const QString& key, const QString& job_id) {
    std::lock_guard lock(mutex_);
    // Room is made only for a new key: with 64 entries, updating a known key evicts nothing, while
    // a 65th key pushes out the entry with the earliest time.
    if (jobs_.size() >= MAX_JOBS && !jobs_.count(key)) {
        auto oldest = jobs_.begin();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (it->second.since < oldest->second.since) oldest = it;
        }
        jobs_.erase(oldest);
    }
    jobs_[key] = {job_id, std::chrono::steady_clock::now()};
}

void RememberedGatewayJobs::forget(const QString& key, const QString& job_id) {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(key);
    // Another worker may have stored a different job under the same key; comparing ids keeps the
    // end of this job from erasing that one.
    if (it != jobs_.end() && it->second.job_id == job_id) jobs_.erase(it);
}

Json RememberedGatewayJobs::run(CommercialAIClient& client, const QString& key, const QString& operation,
                                const Json& payload, const QString& idempotency_key, double timeout_seconds,
                                double interval_seconds, const CancelCheck& cancelled,
                                const std::function<void(const QString&)>& started) {
    // mutex_ is held inside find(), remember() and forget() but not across the network calls, so a
    // long wait does not block other workers. When a job is found, payload and idempotency_key go
    // unused.
    QString job_id = find(key).value_or(QString());
    try {
        if (job_id.isEmpty()) {
            job_id = text_of(client.create_job(operation, payload, std::nullopt, idempotency_key, cancelled)["job_id"]);
        }
        if (started) started(job_id);
        Json job = client.wait_for_job(job_id, timeout_seconds, interval_seconds, cancelled);
        // The job is dropped whatever status it came back with; judging that status is left to the
        // caller, as analyze() does with _require_settled().
        forget(key, job_id);
        return job;
    } catch (const CommercialNetworkError& e) {
        // An empty id means creation itself failed, which leaves nothing to keep or drop.
        if (!job_id.isEmpty()) {
            if (job_may_still_run(e, cancelled)) {
                remember(key, job_id);
            } else {
                forget(key, job_id);
            }
        }
        throw;
    } catch (...) {
        if (!job_id.isEmpty()) forget(key, job_id);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Analysis

CommercialAnalysisProvider::CommercialAnalysisProvider(std::shared_ptr<CommercialAIClient> client)
    : client_(std::move(client)) {}

QString CommercialAnalysisProvider::pending_key(const AnalysisRequest& request) const {
    Json images = Json::array();
    for (const QString& path : request.image_paths()) images.push_back(to_std(path));
    const Json identity{
        {"provider", to_std(COMMERCIAL_PROVIDER_ID)}, {"payload", job_payload(request)}, {"image_paths", images}};
    return RememberedGatewayJobs::key(*client_, QStringLiteral("ai_analysis"), identity);
}

AnalysisReport CommercialAnalysisProvider::analyze(const AnalysisRequest& request) {
    const auto token = request.cancellation_token();
    // Holds its own copy of the token; a null token means the request cannot be cancelled.
    const CancelCheck cancelled = [token] { return token && token->is_cancelled(); };
    if (cancelled()) throw_cancelled();

    // A retry of a request whose job outlived the last wait waits for that job again: creating a
    // second one would bill the user twice for one report. Every run carries a new request id, so
    // the job is found by what was asked, not by the id.
    QString job_id;
    Json job;
    try {
        const QString request_id = request.request_id();
        const QString idempotency =
            request_id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request_id;
        job = jobs_.run(*client_, pending_key(request), QStringLiteral("ai_analysis"), job_payload(request),
                        idempotency, request.timeout(), 0.25, cancelled, [&job_id](const QString& id) { job_id = id; });
    } catch (const CommercialNetworkError& e) {
        // The gateway job is cancelled only when its id is known and the wait did not simply run
        // out: after AI_JOB_PENDING it stays running and remembered for a retry.
        if (e.code() != AI_JOB_PENDING_CODE && !job_id.isEmpty() &&
            (cancelled() || e.code() == REQUEST_CANCELLED_CODE)) {
            try {
                client_->cancel_job(job_id);
            } catch (const std::exception& failure) {
                // Logged and swallowed, so the caller sees the cancellation it asked for and not
                // this secondary failure.
                get_logger(QStringLiteral("qimu.ai"))
                    .exception(LogLevel::Warning, QStringLiteral("cancelling a gateway job failed"), failure);
            }
            throw_cancelled();
        }
        throw;
    }
    _require_settled(job);

    std::optional<AnalysisReport> sent;
    // A missing result, a missing report and one that cannot be parsed all end in the same error
    // code.
    try {
        const Json& result = job.at("result");
        sent.emplace(analysis_report_from_dict(result.at("report")));
    } catch (const std::exception&) {
        throw CommercialNetworkError(COMMERCIAL_RESULT_INVALID_MESSAGE, std::nullopt, COMMERCIAL_RESULT_INVALID_CODE);
    }
    if (sent->module_key() != request.module_key()) {
        throw CommercialNetworkError(COMMERCIAL_RESULT_INVALID_MESSAGE, std::nullopt, COMMERCIAL_RESULT_INVALID_CODE);
    }
    // The provider fields are overwritten after parsing, so what the reply says about its own
    // provider does not reach the user.
    AnalysisReportFields f = sent->fields();
    f.provider_id = COMMERCIAL_PROVIDER_ID;
    f.provider_display_name = COMMERCIAL_PROVIDER_DISPLAY_NAME;
    const QString model = job.contains("model_code") ? text_of(job["model_code"]) : QString();
    f.model_id = model.isEmpty() ? QStringLiteral("commercial-server-selected") : model;
    f.model_display_name = QStringLiteral("Server 选择模型");
    f.metadata["commercial_gateway"] = true;
    f.metadata["commercial_job_id"] = to_std(job_id);
    f.metadata["estimated_credits"] = credits(job, "estimated_credits");
    f.metadata["actual_credits"] = credits(job, "actual_credits");
    f.usage_summary = job.contains("usage") && job["usage"].is_object() ? job["usage"] : Json::object();
    if (f.provider_disclaimer.trimmed().isEmpty()) f.provider_disclaimer = COMMERCIAL_DEFAULT_DISCLAIMER;
    return AnalysisReport(std::move(f));
}

GeminiAnalysisConnectionStatus CommercialAnalysisProvider::test_connection(double timeout) {
    Q_UNUSED(timeout);
    // An empty catalogue is reported as a status, while a failed call leaves as the client's
    // exception.
    const Json models = client_->catalog();
    if (models.empty()) return GeminiAnalysisConnectionStatus(false, QStringLiteral("当前没有可用模型"));
    return GeminiAnalysisConnectionStatus(true, QStringLiteral("栖木商业 AI Gateway 可用"),
                                          {{QStringLiteral("fast"), QStringLiteral("server-selected")},
                                           {QStringLiteral("deep"), QStringLiteral("server-selected")}});
}

}  // namespace qimu
