#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include "ai/services/ai_analysis_provider.h"
#include "ai/services/gemini_credentials.h"
#include "ai/services/gemini_images.h"
#include "ai/services/gemini_research.h"
#include "ai/services/gemini_response.h"
#include "ai/services/gemini_response_trend.h"
#include "core/error.h"
#include "core/json.h"

namespace qimu {

inline const QString GEMINI_ANALYSIS_PROVIDER_ID = QStringLiteral("gemini");
inline const QString GEMINI_ANALYSIS_PROVIDER_DISPLAY_NAME = QStringLiteral("Gemini");

// Google's public Gemini API origin. QIMU_GEMINI_API_BASE replaces it (to try the program against
// a local server), but only with an https address or an http one to a loopback host: the key
// goes with every request and must never travel in the clear across a network.
inline const QString GEMINI_API_DEFAULT_BASE = QStringLiteral("https://generativelanguage.googleapis.com");
inline constexpr const char* GEMINI_API_BASE_VARIABLE = "QIMU_GEMINI_API_BASE";
// The base for an override value: the value without trailing "/" when acceptable, else the
// default (an unacceptable value is logged, never its text).
QString gemini_api_base_from(const QString& override_value);
// The base of this process, read once from the environment.
QString gemini_api_base();
// Every analysis request is a POST to this address.
QString gemini_analysis_interactions_url();
// Model metadata (GET); "{model}" stands for the URL-encoded model id.
QString gemini_analysis_model_url();

struct GeminiModelProfile {
    QString label;
    QStringList models;  // in order of preference
};
// Profile key → profile, in the order fast, deep.
using GeminiModelProfiles = std::vector<std::pair<QString, GeminiModelProfile>>;
inline const GeminiModelProfiles GEMINI_ANALYSIS_MODEL_PROFILES = {
    {QStringLiteral("fast"),
     {QStringLiteral("快速"), {QStringLiteral("gemini-3.6-flash"), QStringLiteral("gemini-2.5-flash")}}},
    {QStringLiteral("deep"),
     {QStringLiteral("深度"), {QStringLiteral("gemini-3.1-pro-preview"), QStringLiteral("gemini-2.5-pro")}}},
};
inline const QString GEMINI_ANALYSIS_FAST_MODEL = QStringLiteral("gemini-3.6-flash");
inline const QString GEMINI_ANALYSIS_DEEP_MODEL = QStringLiteral("gemini-3.1-pro-preview");

inline const QList<int> RETRYABLE_HTTP_STATUSES = {429, 500, 502, 503, 504};
// The most of an answer that is read; a larger one is refused instead of held in memory.
inline constexpr qint64 GEMINI_MAX_RESPONSE_BYTES = 32LL * 1024 * 1024;

// Every failure of the Gemini provider. The message is shown unchanged and is already redacted.
class GeminiAnalysisError : public Error {
public:
    explicit GeminiAnalysisError(QString message, QString category = QStringLiteral("unknown"), int http_status = 0,
                                 QString google_status = {}, Json diagnostics = Json::object());

    const QString& category() const noexcept { return category_; }
    int http_status() const noexcept { return http_status_; }
    const QString& google_status() const noexcept { return google_status_; }
    const Json& diagnostics() const noexcept { return diagnostics_; }

private:
    QString category_;
    int http_status_;
    QString google_status_;
    Json diagnostics_;
};

// Nothing without a token; the cancelled error when it is set.
void _raise_if_cancelled(const AnalysisCancellationToken* token);
inline void _raise_if_cancelled(const std::shared_ptr<AnalysisCancellationToken>& token) {
    _raise_if_cancelled(token.get());
}

struct GeminiAnalysisHttpResponse {
    int status = 0;
    QByteArray body;
    QMap<QString, QString> headers;
};

// The network boundary of the provider; tests and other callers may put their own in its place.
class GeminiAnalysisTransport {
public:
    virtual ~GeminiAnalysisTransport() = default;
    // One blocking exchange. Any answer comes back, 2xx or not; failures of the exchange throw.
    // `method` is "GET" or "POST" in any case; `timeout` is whole seconds; the key goes only into
    // a header.
    virtual GeminiAnalysisHttpResponse request(const QString& method, const QString& url, const QString& api_key,
                                               const std::optional<QByteArray>& payload, int timeout,
                                               const AnalysisCancellationToken* cancellation_token) = 0;
};

// The exchange over the program's HTTP client: no redirects, verified TLS, answers read up to
// `max_body_bytes`, a set token aborting the exchange on the wire.
class HttpGeminiAnalysisTransport : public GeminiAnalysisTransport {
public:
    explicit HttpGeminiAnalysisTransport(qint64 max_body_bytes = GEMINI_MAX_RESPONSE_BYTES);
    GeminiAnalysisHttpResponse request(const QString& method, const QString& url, const QString& api_key,
                                       const std::optional<QByteArray>& payload, int timeout,
                                       const AnalysisCancellationToken* cancellation_token) override;

private:
    qint64 max_body_bytes_;
};

// White space collapsed, the key and key-shaped runs and long base64 runs replaced, cut to 900
// characters. Everything that came from outside passes here before it reaches a message.
QString _sanitize(const QString& text, const QString& api_key = {});

// Every key of every map, except member names under "properties", "definitions" and "$defs".
QSet<QString> schema_keywords(const Json& schema);
int schema_max_depth(const Json& schema);
// "schema_bytes", "schema_max_depth" and "schema_keywords" (sorted by code point).
Json schema_diagnostics(const Json& schema);

// What the connection test found; also the answer of the gateway provider's test.
class GeminiAnalysisConnectionStatus {
public:
    GeminiAnalysisConnectionStatus(bool success, QString message, QMap<QString, QString> models = {},
                                   QStringList unavailable_profiles = {})
        : success_(success),
          message_(std::move(message)),
          models_(std::move(models)),
          unavailable_profiles_(std::move(unavailable_profiles)) {}
    bool success() const { return success_; }
    const QString& message() const { return message_; }
    // Profile → the model id that answered.
    const QMap<QString, QString>& models() const { return models_; }
    // In the order fast, deep.
    const QStringList& unavailable_profiles() const { return unavailable_profiles_; }

private:
    bool success_;
    QString message_;
    QMap<QString, QString> models_;
    QStringList unavailable_profiles_;
};

struct GeminiAnalysisProviderOptions {
    std::optional<QString> interactions_url;  // default: gemini_analysis_interactions_url()
    std::optional<QString> model_url;         // default: gemini_analysis_model_url()
    std::optional<GeminiModelProfiles> model_profiles;
    int max_retries = 1;
    double retry_delay = 0.35;
    std::function<void(double)> sleep_fn;  // seconds; default: a plain blocking sleep
};

class GeminiAnalysisProvider;

// The two stages of an image analysis (brand, hot product, selling points with images): research
// on the images as free text, then that text restructured without the images.
class GeminiAnalysisPipeline {
public:
    explicit GeminiAnalysisPipeline(GeminiAnalysisProvider& provider) : provider_(provider) {}

    MultimodalResearchBundle collect_multimodal_research(const AnalysisRequest& request,
                                                         const std::vector<PreparedGeminiImage>& images,
                                                         const QString& model, const QString& api_key);
    // (answer, compact structured object)
    std::pair<Json, Json> structure_report(const AnalysisRequest& request, const MultimodalResearchBundle& research,
                                           const QString& model, const QString& api_key);
    AnalysisReport map_to_analysis_report(const AnalysisRequest& request,
                                          const std::vector<PreparedGeminiImage>& images,
                                          const MultimodalResearchBundle& research, const Json& structure_answer,
                                          const Json& compact_object, const QString& model);
    // The research text once every section the module needs is present; the hot-product text
    // gains its boundary block when it lacks one.
    static QString _ensure_research_sections(const AnalysisRequest& request,
                                             const std::vector<PreparedGeminiImage>& images,
                                             const QString& research_text);

private:
    GeminiAnalysisProvider& provider_;
};

// The Gemini analysis provider's request layer: key, exchange, error classification, one retry of
// transient failures and the diagnostics of every request. Blocks on the calling worker thread;
// one instance may serve several threads at once.
class GeminiAnalysisProvider : public AnalysisProvider {
public:
    using SleepFn = std::function<void(double)>;

    explicit GeminiAnalysisProvider(std::shared_ptr<GeminiCredentialStore> credential_store = {},
                                    std::shared_ptr<GeminiAnalysisTransport> transport = {},
                                    GeminiAnalysisProviderOptions options = {});
    ~GeminiAnalysisProvider() override = default;
    GeminiAnalysisProvider(const GeminiAnalysisProvider&) = delete;
    GeminiAnalysisProvider& operator=(const GeminiAnalysisProvider&) = delete;

    QString provider_id() const override { return GEMINI_ANALYSIS_PROVIDER_ID; }
    QString provider_display_name() const { return GEMINI_ANALYSIS_PROVIDER_DISPLAY_NAME; }

    const std::shared_ptr<GeminiCredentialStore>& credential_store() const { return credential_store_; }
    const std::shared_ptr<GeminiAnalysisTransport>& transport() const { return transport_; }
    const QString& interactions_url() const { return interactions_url_; }
    const QString& model_url() const { return model_url_; }
    const GeminiModelProfiles& model_profiles() const { return model_profiles_; }
    int max_retries() const { return max_retries_; }
    double retry_delay() const { return retry_delay_; }
    const SleepFn& sleep_fn() const { return sleep_fn_; }

    // ---- Analyses. Each blocks the calling worker thread; several may run at once on one provider.
    AnalysisReport analyze(const AnalysisRequest& request) override;
    // Web-researched trends and image analyses run in two stages, each reported through
    // `progress` (called on the worker thread) before it starts; a model that is unavailable
    // restarts the route on the next one.
    AnalysisReport analyze_with_progress(const AnalysisRequest& request, const ProgressCallback& progress) override;
    // Reads model metadata only; never sends an analysis.
    GeminiAnalysisConnectionStatus test_connection(int timeout = 20,
                                                   const AnalysisCancellationToken* cancellation_token = nullptr);
    static ResearchBundle parse_research_bundle(const Json& answer, const QString& model);
    // A 2xx Interactions answer as a map; a failed, cancelled or incomplete run is raised.
    static Json _parse_interaction_mapping(const QByteArray& body, const QString& api_key = {});
    // The cached model of the profile, then its candidates, each once.
    QStringList model_order(const QString& profile) const;
    GeminiAnalysisPipeline& analysis_pipeline() { return analysis_pipeline_; }

    // Stage exchanges: the 2xx answer, its diagnostics kept under the stage name.
    GeminiAnalysisHttpResponse _post_payload(const Json& payload, const AnalysisRequest& request,
                                             const QString& api_key, const QString& stage);
    AnalysisReport _execute(const Json& payload, const AnalysisRequest& request,
                            const std::vector<PreparedGeminiImage>& images, const QString& model,
                            const QString& api_key);

    // Inspection state of the last runs: each a copy of a whole value.
    QMap<QString, QString> available_models() const;
    QString last_model_id() const;
    Json last_pipeline_diagnostics() const;
    std::optional<ResearchBundle> last_research_bundle() const;
    std::optional<CompactTrendReport> last_compact_trend_report() const;
    std::optional<MultimodalResearchBundle> last_multimodal_research_bundle() const;

    // Inspection only: the attempts of the last POST exchange and the diagnostics of the last
    // request. Both are whole values replaced per request.
    int last_attempt_count() const;
    Json last_request_diagnostics() const;
    // The safe diagnostics of the images of the last preparation (never their data).
    Json last_image_diagnostics() const;

    // The request's images, prepared once per analysis and reused by every model attempt.
    // Throws GeminiAnalysisError of category image at the first failing image.
    std::vector<PreparedGeminiImage> _prepare_images(const AnalysisRequest& request);

    // Request bodies. None sends anything; each throws GeminiAnalysisError before a body that
    // must not be sent is returned. An empty model means the first candidate of the request's
    // profile.
    // The one-request analysis: images prepared from the request when none are given; the
    // schema, cleaned, defaults to the compact wire schema of the module.
    Json build_payload(const AnalysisRequest& request,
                       const std::optional<std::vector<PreparedGeminiImage>>& images = std::nullopt,
                       const QString& model = {}, const std::optional<Json>& schema = std::nullopt);
    Json build_multimodal_research_payload(const AnalysisRequest& request,
                                           const std::vector<PreparedGeminiImage>& images, const QString& model);
    Json build_multimodal_structure_payload(const AnalysisRequest& request, const MultimodalResearchBundle& research,
                                            const QString& model);
    Json build_trend_research_payload(const AnalysisRequest& request, const QString& model);
    Json build_trend_structure_payload(const AnalysisRequest& request, const ResearchBundle& research,
                                       const QString& model);
    // The prompt block, then one block per image in order.
    static Json _multimodal_input_blocks(const QString& prompt, const std::vector<PreparedGeminiImage>& images);
    static QString _build_prompt(const AnalysisRequest& request, const std::vector<PreparedGeminiImage>& images);
    // Research material may quote addresses; none of them reaches the structuring model.
    static QString _without_urls(const QString& text);

    // The model ids of a profile (trimmed, lower-cased, empty meaning "fast"), in order.
    QStringList model_candidates(const QString& profile) const;
    // The stored key, trimmed; read afresh every time and never kept.
    QString _read_key() const;
    // One transport call. Failures of the exchange become cancelled, timeout or network errors;
    // every answer, 2xx or not, comes back.
    GeminiAnalysisHttpResponse _request(const QString& method, const QString& url, const QString& api_key,
                                        const std::optional<QByteArray>& payload, int timeout,
                                        const AnalysisCancellationToken* token) const;
    // The classified error of a non-2xx answer, built, not thrown; its diagnostics also become
    // last_request_diagnostics.
    GeminiAnalysisError _http_error(const GeminiAnalysisHttpResponse& response, const QString& api_key,
                                    const Json& diagnostics = Json::object());
    // "code", "status", "message" and "field_violations" of a Google error body or an answer.
    static Json _google_error_details(const Json& value, const QString& api_key = {});
    static bool _should_retry(const GeminiAnalysisHttpResponse& response, const GeminiAnalysisError& error);
    // What a request body asks for, without any of its content: no prompt, image or key.
    static Json request_diagnostics(const Json& payload, const QString& endpoint);

    // ---- Reading answers. None of these touches provider state or the network.
    // The whole answer and its structured object, from the body of a 2xx answer; `api_key` only
    // serves to redact the key from Google's own messages.
    static std::pair<Json, Json> _parse_structured_body(const QByteArray& body, const QString& api_key = {});
    static std::vector<Json> _model_text_blocks(const Json& response);
    static std::vector<GeminiCitationAnnotation> _citation_annotations(const Json& response);
    // Throws the first broken rule as a schema error.
    static void _validate_structured_data(const Json& data, const AnalysisRequest& request);
    static AnalysisReport _map_report(const Json& data, const Json& response, const AnalysisRequest& request,
                                      const std::vector<PreparedGeminiImage>& images, const QString& model,
                                      const std::vector<GeminiCitationAnnotation>& annotations);
    static std::pair<std::vector<AnalysisGroundingSource>, QStringList> _map_sources(
        const Json& data, const std::vector<GeminiCitationAnnotation>& annotations, const AnalysisRequest& request);
    static QString _required_string(const Json& map, const QString& key);
    static QStringList _strings(const Json& map, const QString& key);
    static std::vector<Json> _objects(const Json& map, const QString& key);
    static QList<long long> _integers(const Json& value);
    static QString _safe_hex(const Json& value);
    static bool _safe_http_url(const QString& value);
    static QString _fingerprint(const AnalysisRequest& request);
    // The answer of a one-request analysis: parsed, expanded when compact, validated and mapped.
    static AnalysisReport parse_response(const QByteArray& body, const AnalysisRequest& request,
                                         const std::vector<PreparedGeminiImage>& images = {}, const QString& model = {},
                                         const QString& api_key = {});
    // Canonical report data from a compact wire answer; the answer is left unchanged.
    // Checks the supporting selling points of canonical selling-point data and rebuilds their
    // method step and claim warnings from the first three, in place.
    static void _apply_supporting_selling_points(Json& expanded);
    static Json _expand_compact_data(const Json& compact, const AnalysisRequest& request,
                                     const std::vector<PreparedGeminiImage>& images);
    // The stage-B transfer forms of a two-stage brand or selling-point analysis. The selling form
    // carries the stage-A research text under "_research_text".
    static Json _expand_brand_transfer_data(const Json& compact, const AnalysisRequest& request,
                                            const std::vector<PreparedGeminiImage>& images);
    static Json _expand_selling_transfer_data(const Json& compact, const AnalysisRequest& request,
                                              const std::vector<PreparedGeminiImage>& images);

    // The POST of one body to interactions_url, tried at most 1 + max_retries times. Returns the
    // 2xx answer; throws GeminiAnalysisError.
    GeminiAnalysisHttpResponse _post_interactions(const Json& payload, const QString& api_key, int timeout,
                                                  const AnalysisCancellationToken* token,
                                                  const QString& pipeline_stage = {});

protected:
    void set_last_request_diagnostics(Json diagnostics);

private:
    friend class GeminiAnalysisPipeline;
    void set_last_attempt_count(int count);
    template <typename Attempt>
    AnalysisReport run_with_models(const AnalysisRequest& request, Attempt attempt);
    AnalysisReport run_trend_stages(const AnalysisRequest& request, const QString& model, const QString& api_key,
                                    const ProgressCallback& progress);
    AnalysisReport run_image_stages(const AnalysisRequest& request, const std::vector<PreparedGeminiImage>& images,
                                    const QString& model, const QString& api_key, const ProgressCallback& progress);

    std::shared_ptr<GeminiCredentialStore> credential_store_;
    std::shared_ptr<GeminiAnalysisTransport> transport_;
    QString interactions_url_;
    QString model_url_;
    GeminiModelProfiles model_profiles_;
    int max_retries_;
    double retry_delay_;
    SleepFn sleep_fn_;

    mutable std::mutex inspection_mutex_;
    int last_attempt_count_ = 0;
    Json last_request_diagnostics_ = Json::object();
    Json last_image_diagnostics_ = Json::array();
    QMap<QString, QString> available_models_;
    QString last_model_id_;
    Json last_pipeline_diagnostics_ = Json::object();
    std::optional<ResearchBundle> last_research_bundle_;
    std::optional<CompactTrendReport> last_compact_trend_report_;
    std::optional<MultimodalResearchBundle> last_multimodal_research_bundle_;
    GeminiAnalysisPipeline analysis_pipeline_{*this};
};

}  // namespace qimu
