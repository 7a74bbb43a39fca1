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
