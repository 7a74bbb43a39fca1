/*
 * Buys a deck plan as a gateway job and turns the answer into slides. The request is checked
 * first, then shaped into a payload, run through the remembered jobs, and the settled job's result
 * is parsed into a plan that must pass the content gates before its slides are returned. Failures
 * of the request or the plan leave as PptProviderError, with a parse error nested inside. The
 * limitations of the latest parsed plan stay in the provider for last_limitations().
 */
#include "ai/ppt/ai_ppt_commercial_provider.h"

#include <algorithm>
#include <exception>

#include <QUuid>

#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/ai_providers.h"

namespace qimu {
namespace {

const QString NO_PLAN = QStringLiteral("栖木商业 AI Gateway 未返回可用的 PPT 方案。");

QString credits_text(const Json& job, const char* key) {
    const auto found = job.find(key);
    if (found == job.end() || found->is_null()) return QStringLiteral("0");
    if (found->is_number()) return from_std(found->dump());
    return json_loose_text(*found);
}

}  // namespace

CommercialPptProvider::CommercialPptProvider(std::shared_ptr<CommercialAIClient> client) : client_(std::move(client)) {}

QString CommercialPptProvider::provider_id() const { return COMMERCIAL_PROVIDER_ID; }

QString CommercialPptProvider::provider_display_name() const { return COMMERCIAL_PROVIDER_DISPLAY_NAME; }

Json CommercialPptProvider::job_payload(const DeckPlanRequest& request) {
    Json payload = Json::object();
    payload["title"] = to_std(request.title);
    payload["purpose"] = to_std(request.purpose);
    payload["audience"] = to_std(request.audience);
    payload["source_outline"] = to_std(request.source_outline);
    payload["target_slide_count"] = request.target_slide_count;
    payload["theme_id"] = to_std(request.theme_id);
    payload["aspect_ratio"] = to_std(request.aspect_ratio);
    // Eighty units a slide with a floor of 200: 2 slides give 160 and are raised to 200, 10 slides
    // give 800.
    payload["estimated_output_units"] = std::max<qint64>(200, 80 * request.target_slide_count);
    return payload;
}

QList<PptSlide> CommercialPptProvider::generate(const DeckPlanRequest& request) {
    // Refused before a job is bought: the answer could not be used anyway.
    if (request.aspect_ratio != u"16:9") throw PptProviderError(QStringLiteral("第一阶段仅支持 16:9。"));
    if (_outline_lines(request.source_outline).isEmpty()) {
        throw PptProviderError(QStringLiteral("请先输入大纲、报告或长文本。"));
    }
    _emit_progress(request, QStringLiteral("正在通过栖木商业 AI Gateway 创建任务…"));
    // Fresh for each call, so it cannot link a retry to an earlier job; that link is the key made
    // below from client, operation and payload.
    const QString idempotency_key = request.project_id + u':' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The job and the wait for it run to their end; a cancellation is honoured once they are over.
    // A retry after "still running" waits for that job instead of starting and billing another.
    const Json payload = job_payload(request);
    const Json job =
        jobs_.run(*client_, RememberedGatewayJobs::key(*client_, COMMERCIAL_PPT_OPERATION, payload),
                  COMMERCIAL_PPT_OPERATION, payload, idempotency_key, static_cast<double>(request.timeout), 0.25, {});
    _require_settled(job);
    _emit_progress(request, QStringLiteral("AI 任务完成：预计 %1，实际 %2 积分")
                                .arg(credits_text(job, "estimated_credits"), credits_text(job, "actual_credits")));
    _raise_if_cancelled(request);

    const auto result = job.find("result");
    if (result == job.end() || !result->is_object() || !result->contains("deck_plan")) throw PptProviderError(NO_PLAN);
    DeckPlan plan;
    try {
        plan = deck_plan_from_mapping(result->at("deck_plan"), request);
    } catch (const PptValidationError& error) {
        std::throw_with_nested(
            PptProviderError(QStringLiteral("栖木商业 AI Gateway 返回的 PPT 方案无效：") + error.message()));
    } catch (const Json::exception& error) {
        std::throw_with_nested(PptProviderError(QStringLiteral("栖木商业 AI Gateway 返回的 PPT 方案无效：") +
                                                QString::fromUtf8(error.what())));
    }
    // Stored before the gates run, so that last_limitations() describes this plan even when the
    // gates reject it.
    last_limitations_ = plan.limitations;
    const DeckPlanGateResult gates = validate_deck_content_gates(plan.slides, plan.limitations, request);
    if (!gates.passed) {
        throw PptProviderError(QStringLiteral("栖木商业 AI Gateway PPT 方案未通过业务门槛：") +
                               gates.issues.join(QStringLiteral("；")));
    }
    return plan.slides;
}

}  // namespace qimu
