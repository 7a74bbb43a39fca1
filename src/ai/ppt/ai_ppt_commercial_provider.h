#pragma once

#include <memory>

#include "ai/ppt/ai_ppt_provider.h"
#include "ai/services/commercial_client/ai_providers.h"

namespace qimu {

inline const QString COMMERCIAL_PPT_OPERATION = QStringLiteral("ai_ppt");

// Deck plans as "ai_ppt" jobs of the cloud AI gateway. The job's result carries the plan in the
// Gemini planner's flat format; it is read and judged by the same rules, and never replaced by
// local demo slides.
class CommercialPptProvider : public PptPlanningProvider {
public:
    explicit CommercialPptProvider(std::shared_ptr<CommercialAIClient> client);

    QString provider_id() const override;
    QString provider_display_name() const override;
    QList<PptSlide> generate(const DeckPlanRequest& request) override;
    std::optional<QStringList> last_limitations() const override { return last_limitations_; }

    // The job payload, keys in the order the gateway reads them.
    static Json job_payload(const DeckPlanRequest& request);

private:
    std::shared_ptr<CommercialAIClient> client_;
    RememberedGatewayJobs jobs_;
    QStringList last_limitations_;
};

}  // namespace qimu
