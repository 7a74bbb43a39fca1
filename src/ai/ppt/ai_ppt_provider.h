#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QList>
#include <QString>
#include <QStringList>

#include "ai/ppt/ai_ppt_models.h"

namespace qimu {

class AnalysisCancellationToken;
class GeminiAnalysisProvider;
class GeminiAnalysisTransport;
class GeminiCredentialStore;
struct GeminiAnalysisHttpResponse;

inline const QString LOCAL_PPT_PROVIDER_ID = QStringLiteral("local-mock");
inline const QString GEMINI_PPT_PROVIDER_ID = QStringLiteral("gemini");
inline const QList<std::pair<QString, QString>> MODEL_TIER_LABELS = {{QStringLiteral("fast"), QStringLiteral("快速")},
                                                                     {QStringLiteral("deep"), QStringLiteral("深度")}};

// A planning failure; its sentence is shown unchanged.
class PptProviderError : public PptError {
public:
    explicit PptProviderError(QString message) : PptError(std::move(message)) {}
};

// What a planner checks between its steps: the page's analysis token (which raises its own
// cancelled error) or any other flag.
using PlanCancellationToken =
    std::variant<std::monostate, std::shared_ptr<AnalysisCancellationToken>, std::function<bool()>>;

struct DeckPlanRequest {
    QString project_id;
    QString title;
    QString purpose;
    QString audience;
    QString source_outline;
    qint64 target_slide_count = 10;
    QString theme_id;
    QString model_tier = QStringLiteral("fast");
    QString aspect_ratio = QStringLiteral("16:9");
    QString user_constraints;
    int timeout = 90;  // seconds
    PlanCancellationToken cancellation_token;
    std::function<void(const QString&)> progress_callback;
    bool allow_transient_retry = true;

    static DeckPlanRequest from_project(const PptProject& project, PlanCancellationToken cancellation_token = {},
                                        const QString& user_constraints = {},
                                        std::function<void(const QString&)> progress_callback = {},
                                        bool allow_transient_retry = true);
    // The target clamped to 8..12, as the model is asked for it.
    qint64 normalized_slide_count() const;
};

// A planner turns planning inputs into new slides; it never writes files or changes a project.
class PptPlanningProvider {
public:
    virtual ~PptPlanningProvider() = default;
    virtual QString provider_id() const = 0;
    virtual QString provider_display_name() const = 0;
    // Blocks; runs on a worker thread; the whole plan or an exception.
    virtual QList<PptSlide> generate(const DeckPlanRequest& request) = 0;
    // Read by the page only after a run finished; absent reads as empty and false.
    virtual std::optional<QStringList> last_limitations() const { return std::nullopt; }
    virtual std::optional<bool> last_retry_occurred() const { return std::nullopt; }
};

// The offline demo planner: one slide per outline line, no invented content.
class LocalMockPptProvider : public PptPlanningProvider {
public:
    QString provider_id() const override { return LOCAL_PPT_PROVIDER_ID; }
    QString provider_display_name() const override { return QStringLiteral("本地演示"); }
    QList<PptSlide> generate(const DeckPlanRequest& request) override;
    std::optional<QStringList> last_limitations() const override { return QStringList{LOCAL_DEMO_LIMITATION}; }
};

// ---- The Gemini planner: one structured request for the whole deck, refused (never padded) when
// the plan is short, invents figures or links, or lacks a cover.

inline const QStringList AI_PPT_SCHEMA_KEYWORDS = {QStringLiteral("type"), QStringLiteral("properties"),
                                                   QStringLiteral("required"), QStringLiteral("items"),
                                                   QStringLiteral("enum")};
inline const QStringList DECK_PLAN_ROOT_FIELDS = {QStringLiteral("deck_title"), QStringLiteral("deck_subtitle"),
                                                  QStringLiteral("narrative"), QStringLiteral("slides"),
                                                  QStringLiteral("limitations")};
inline const QStringList DECK_PLAN_SLIDE_FIELDS = {
    QStringLiteral("layout_type"),    QStringLiteral("section"),       QStringLiteral("title"),
    QStringLiteral("subtitle"),       QStringLiteral("content"),       QStringLiteral("visual_direction"),
    QStringLiteral("image_guidance"), QStringLiteral("speaker_notes"), QStringLiteral("source_refs_text")};

// The response schema of a plan: flat slides whose bullets, image wish and references are strings.
Json compact_deck_plan_schema();
// {model, input[, response_format]}; throws PptProviderError for a blank input or a schema keyword
// outside AI_PPT_SCHEMA_KEYWORDS.
Json build_ai_ppt_interactions_request(const QString& model, const QString& input_text,
                                       const std::optional<Json>& schema = std::nullopt);

struct DeckPlanGateResult {
    bool passed = false;
    QStringList issues;  // in the order of the gates
    qint64 slide_count = 0;
    QStringList layout_types;  // distinct, sorted
};

struct DeckPlan {
    QList<PptSlide> slides;
    QStringList limitations;
};

// Rebuilds rich slides from a flat plan and runs the local passes; throws PptValidationError.
DeckPlan deck_plan_from_mapping(const Json& plan, const DeckPlanRequest& request);
DeckPlanGateResult validate_deck_business_gates(const QList<PptSlide>& slides, const QStringList& limitations,
                                                const DeckPlanRequest& request, const QString& provider_id,
                                                bool is_mock);
// The gates that judge the plan itself, without the ones naming who made it: for plans that reach
// us through another service.
DeckPlanGateResult validate_deck_content_gates(const QList<PptSlide>& slides, const QStringList& limitations,
                                               const DeckPlanRequest& request);

class GeminiPptProvider : public PptPlanningProvider {
public:
    // Without an analysis provider one is built over the store and the transport (defaults: a new
    // key store and the HTTP transport).
    explicit GeminiPptProvider(std::shared_ptr<GeminiCredentialStore> credential_store = {},
                               std::shared_ptr<GeminiAnalysisTransport> transport = {},
                               std::shared_ptr<GeminiAnalysisProvider> analysis_provider = {});
    ~GeminiPptProvider() override;

    QString provider_id() const override { return GEMINI_PPT_PROVIDER_ID; }
    QString provider_display_name() const override { return QStringLiteral("Gemini"); }
    QList<PptSlide> generate(const DeckPlanRequest& request) override;
    std::optional<QStringList> last_limitations() const override { return last_limitations_; }
    std::optional<bool> last_retry_occurred() const override { return last_retry_occurred_; }

    const std::shared_ptr<GeminiAnalysisProvider>& analysis_provider() const { return analysis_; }
    Json build_payload(const DeckPlanRequest& request, const QString& model) const;
    // Posts the body once, and once more after a transient failure when the request allows it.
    GeminiAnalysisHttpResponse _post_plan_payload(const Json& payload, const QString& api_key,
                                                  const DeckPlanRequest& request);

private:
    std::shared_ptr<GeminiAnalysisProvider> analysis_;
    QStringList last_limitations_;
    bool last_retry_occurred_ = false;
};

// The readers of the flat wire fields; each throws PptValidationError for a value that is no text.
struct SplitContent {
    QStringList bullets;
    QString body;
};
SplitContent _split_flat_content(const Json& value);
QStringList _split_refs_text(const Json& value, qsizetype outline_line_count);
QStringList _split_limitations(const Json& value);

// The prompt's text, line by line, joined with "\n".
QString _deck_plan_prompt(const DeckPlanRequest& request);

// Outline lines without list markers, each cut to 80 characters.
QStringList _outline_lines(const QString& outline);
// The demo planner's layout for the line at `index` of `total`.
QString _local_layout(qsizetype index, qsizetype total);
void _raise_if_cancelled(const DeckPlanRequest& request);
void _emit_progress(const DeckPlanRequest& request, const QString& text);

// Installs a plan into `project` in place; throws PptProviderError over unconfirmed user edits and
// lets the optimiser's validation error through, leaving the project as it was in both cases.
void apply_generated_slides(PptProject& project, const QList<PptSlide>& slides, bool overwrite_user_modified = false);

}  // namespace qimu
