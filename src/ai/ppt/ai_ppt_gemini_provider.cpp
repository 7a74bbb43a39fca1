/*
 * Turns a deck request into checked slides with one structured Gemini call. generate() validates
 * the request, builds the payload from the shared prompt and schema, posts it, reads the reply
 * into a plan and returns the slides only if the business gates pass. Key, model names, URL and
 * retry settings come from the analysis provider it wraps. The retry flag and the limitations are
 * kept as members that describe the latest call, so they are overwritten by the next one.
 */
#include <exception>

#include "ai/ppt/ai_ppt_provider.h"
#include "ai/services/gemini_analysis_provider.h"

namespace qimu {
namespace {

// Only this kind of token can be handed to the running HTTP request; for any other the result is
// null and cancelling is noticed between attempts. The pointer is borrowed from the request, which
// must outlive the call.
const AnalysisCancellationToken* analysis_token(const DeckPlanRequest& request) {
    if (const auto* token = std::get_if<std::shared_ptr<AnalysisCancellationToken>>(&request.cancellation_token)) {
        return token->get();
    }
    return nullptr;
}

// A 429 is only worth one more try when it is a rate limit, not a spent quota or unpaid bill.
bool is_transient(const GeminiAnalysisHttpResponse& response, const GeminiAnalysisError& error) {
    if (response.status == 500 || response.status == 502 || response.status == 503 || response.status == 504) {
        return true;
    }
    if (response.status != 429) return false;
    const QString message = json_string(error.diagnostics(), "google_error_message").toLower();
    // The message was lowercased above, so "Quota exceeded" is caught too. A 429 that mentions
    // none of these words counts as a rate limit.
    for (const char16_t* word : {u"quota", u"billing", u"配额", u"结算"}) {
        if (message.contains(QStringView(word))) return false;
    }
    return true;
}

}  // namespace

GeminiPptProvider::GeminiPptProvider(std::shared_ptr<GeminiCredentialStore> credential_store,
                                     std::shared_ptr<GeminiAnalysisTransport> transport,
                                     std::shared_ptr<GeminiAnalysisProvider> analysis_provider)
    : analysis_(std::move(analysis_provider)) {
    // A supplied analysis provider wins, and the other two arguments are then ignored.
    if (!analysis_) {
        if (!credential_store) credential_store = std::make_shared<GeminiCredentialStore>();
        analysis_ = std::make_shared<GeminiAnalysisProvider>(std::move(credential_store), std::move(transport));
    }
}

GeminiPptProvider::~GeminiPptProvider() = default;

Json GeminiPptProvider::build_payload(const DeckPlanRequest& request, const QString& model) const {
    return build_ai_ppt_interactions_request(model, _deck_plan_prompt(request), compact_deck_plan_schema());
}

GeminiAnalysisHttpResponse GeminiPptProvider::_post_plan_payload(const Json& payload, const QString& api_key,
                                                                 const DeckPlanRequest& request) {
    // Serialized once, so a retry sends exactly the same bytes.
    const QByteArray body = to_json_text(payload, JsonWriteStyle::compact());
    const int allowed = request.allow_transient_retry ? analysis_->max_retries() : 0;
    int attempts = 0;
    while (true) {
        // Checked before each attempt, so cancelling during the retry delay prevents the next
        // post.
        _raise_if_cancelled(request);
        ++attempts;
        if (attempts == 2) {
            last_retry_occurred_ = true;
            _emit_progress(request, QStringLiteral("临时服务错误，正在执行唯一一次受控重试"));
        }
        // Failures of the exchange itself (time-out, network) leave here unretried.
        GeminiAnalysisHttpResponse response =
            analysis_->_request(QStringLiteral("POST"), analysis_->interactions_url(), api_key, body, request.timeout,
                                analysis_token(request));
        if (response.status >= 200 && response.status <= 299) return response;
        GeminiAnalysisError error = analysis_->_http_error(response, api_key, Json{{"pipeline_stage", "ai-ppt-plan"}});
        // With one retry allowed, the first failure has attempts = 1 and loops; the second has 2
        // and throws. With none allowed, the first failure throws.
        if (is_transient(response, error) && attempts <= allowed) {
            if (analysis_->sleep_fn()) analysis_->sleep_fn()(analysis_->retry_delay());
            continue;
        }
        throw error;
    }
}

QList<PptSlide> GeminiPptProvider::generate(const DeckPlanRequest& request) {
    last_retry_occurred_ = false;
    // Outside the wrapping below: a cancelled page token raises its own sentence.
    _raise_if_cancelled(request);
    // Tier and ratio are checked before the key is read or anything is sent.
    if (request.model_tier != u"fast" && request.model_tier != u"deep") {
        throw PptProviderError(QStringLiteral("模型档位无效。"));
    }
    if (request.aspect_ratio != u"16:9") throw PptProviderError(QStringLiteral("第一阶段仅支持 16:9。"));

    DeckPlan plan;
    try {
        _emit_progress(request, QStringLiteral("正在分析大纲"));
        const QString key = analysis_->_read_key();
        // Takes the first candidate; value(0) gives an empty name instead of failing when the list
        // is empty.
        const QString model = analysis_->model_candidates(request.model_tier).value(0);
        const Json payload = build_payload(request, model);
        _emit_progress(request, QStringLiteral("正在规划演示结构"));
        const GeminiAnalysisHttpResponse response = _post_plan_payload(payload, key, request);
        _emit_progress(request, QStringLiteral("正在生成页面方案"));
        const Json structured = GeminiAnalysisProvider::_parse_structured_body(response.body, key).second;
        _emit_progress(request, QStringLiteral("正在校验内容"));
        plan = deck_plan_from_mapping(structured, request);
    } catch (const GeminiAnalysisError& error) {
        // Callers see one error type with a readable sentence, while the original exception stays
        // nested inside for diagnosis.
        std::throw_with_nested(PptProviderError(QStringLiteral("Gemini 结构化响应失败：") + error.message()));
    } catch (const PptValidationError& error) {
        std::throw_with_nested(PptProviderError(QStringLiteral("Gemini 返回的 PPT 方案无效：") + error.message()));
    } catch (const JsonError& error) {
        std::throw_with_nested(PptProviderError(QStringLiteral("Gemini 返回的 PPT 方案无效：") + error.message()));
    } catch (const Json::exception& error) {
        std::throw_with_nested(
            PptProviderError(QStringLiteral("Gemini 返回的 PPT 方案无效：") + QString::fromUtf8(error.what())));
    }
    // Stored before the gates, so the limitations can still be read after a plan is refused.
    last_limitations_ = plan.limitations;
    const DeckPlanGateResult gates =
        validate_deck_business_gates(plan.slides, plan.limitations, request, provider_id(), false);
    if (!gates.passed) {
        throw PptProviderError(QStringLiteral("Gemini PPT 方案未通过业务门槛：") +
                               gates.issues.join(QStringLiteral("；")));
    }
    return plan.slides;
}

}  // namespace qimu
