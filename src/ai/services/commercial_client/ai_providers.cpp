#include "ai/services/commercial_client/ai_providers.h"

#include <QUuid>

#include "ai/services/commercial_client/report_from_dict.h"
#include "core/hashing.h"
#include "core/logging.h"

namespace qimu {
namespace {

QString text_of(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    if (value.is_null()) return {};
    return from_std(value.dump());
}

qint64 credits(const Json& job, const char* key) {
    if (!job.contains(key)) return 0;
    const Json& value = job[key];
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) return static_cast<qint64>(value.get<double>());
    if (value.is_string()) return text_of(value).trimmed().toLongLong();
    return 0;
}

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

void _require_settled(const Json& job) {
    if (text_of(job.value("status", Json())) == QLatin1String("settled")) return;
    QString code = job.contains("error_code") ? text_of(job["error_code"]) : QString();
    if (code.isEmpty()) code = QStringLiteral("AI_PROVIDER_FAILED");
    throw CommercialNetworkError(code == QLatin1String("GOOGLE_REQUEST_REJECTED")
                                     ? QStringLiteral("AI服务请求参数异常，请稍后重试。")
                                     : QStringLiteral("商业 AI 任务未能完成，请稍后重试。"),
                                 std::nullopt, code);
}

CommercialAnalysisProvider::CommercialAnalysisProvider(std::shared_ptr<CommercialAIClient> client)
    : client_(std::move(client)) {}

QString CommercialAnalysisProvider::pending_key(const AnalysisRequest& request) {
    Json images = Json::array();
    for (const QString& path : request.image_paths()) images.push_back(to_std(path));
    const Json identity{{"provider", to_std(COMMERCIAL_PROVIDER_ID)},
                        {"operation", "ai_analysis"},
                        {"payload", job_payload(request)},
                        {"image_paths", images}};
    return sha256_hex(QByteArray::fromStdString(identity.dump()));
}

std::optional<QString> CommercialAnalysisProvider::pending_job(const QString& key) {
    std::lock_guard lock(pending_mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        it = now - it->second.since > PENDING_JOB_LIFETIME ? pending_.erase(it) : std::next(it);
    }
    const auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    return it->second.job_id;
}

void CommercialAnalysisProvider::remember_pending(const QString& key, const QString& job_id) {
    std::lock_guard lock(pending_mutex_);
    if (pending_.size() >= MAX_PENDING_JOBS && !pending_.count(key)) {
        auto oldest = pending_.begin();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.since < oldest->second.since) oldest = it;
        }
        pending_.erase(oldest);
    }
    pending_[key] = {job_id, std::chrono::steady_clock::now()};
}

void CommercialAnalysisProvider::forget_pending(const QString& key) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(key);
}

AnalysisReport CommercialAnalysisProvider::analyze(const AnalysisRequest& request) {
    const auto token = request.cancellation_token();
    const CancelCheck cancelled = [token] { return token && token->is_cancelled(); };
    if (cancelled()) throw_cancelled();

    // A retry of a request whose job outlived the last wait waits for that job again: creating a
    // second one would bill the user twice for one report. Every run carries a new request id, so
    // the job is found by what was asked, not by the id.
    const QString pending = pending_key(request);
    QString job_id = pending_job(pending).value_or(QString());
    Json job;
    try {
        if (job_id.isEmpty()) {
            const QString request_id = request.request_id();
            const QString idempotency =
                request_id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request_id;
            job_id = text_of(client_->create_job(QStringLiteral("ai_analysis"), job_payload(request), std::nullopt,
                                                 idempotency, cancelled)["job_id"]);
        }
        job = client_->wait_for_job(job_id, request.timeout(), 0.25, cancelled);
    } catch (const CommercialNetworkError& e) {
        if (e.code() == AI_JOB_PENDING_CODE) {
            remember_pending(pending, job_id);
            throw;
        }
        if (!job_id.isEmpty() && (cancelled() || e.code() == REQUEST_CANCELLED_CODE)) {
            forget_pending(pending);
            try {
                client_->cancel_job(job_id);
            } catch (const std::exception& failure) {
                get_logger(QStringLiteral("qimu.ai"))
                    .exception(LogLevel::Warning, QStringLiteral("cancelling a gateway job failed"), failure);
            }
            throw_cancelled();
        }
        throw;
    }
    forget_pending(pending);
    _require_settled(job);

    std::optional<AnalysisReport> sent;
    try {
        const Json& result = job.at("result");
        sent.emplace(analysis_report_from_dict(result.at("report")));
    } catch (const std::exception&) {
        throw CommercialNetworkError(COMMERCIAL_RESULT_INVALID_MESSAGE, std::nullopt, COMMERCIAL_RESULT_INVALID_CODE);
    }
    if (sent->module_key() != request.module_key()) {
        throw CommercialNetworkError(COMMERCIAL_RESULT_INVALID_MESSAGE, std::nullopt, COMMERCIAL_RESULT_INVALID_CODE);
    }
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
    const Json models = client_->catalog();
    if (models.empty()) return GeminiAnalysisConnectionStatus(false, QStringLiteral("当前没有可用模型"));
    return GeminiAnalysisConnectionStatus(true, QStringLiteral("栖木商业 AI Gateway 可用"),
                                          {{QStringLiteral("fast"), QStringLiteral("server-selected")},
                                           {QStringLiteral("deep"), QStringLiteral("server-selected")}});
}

}  // namespace qimu
