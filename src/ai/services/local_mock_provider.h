#pragma once

#include <vector>

#include "ai/services/ai_analysis_provider.h"

namespace qimu {

// The offline provider: a complete, deterministic report labelled as a demonstration, made from
// the request alone (no network, no image decoding, no files). Holds no state, so one instance
// serves any number of threads at once.
class LocalMockAnalysisProvider : public AnalysisProvider {
public:
    static inline const QString PROVIDER_ID = QStringLiteral("local-mock");

    QString provider_id() const override { return PROVIDER_ID; }
    AnalysisReport analyze(const AnalysisRequest& request) override;
};

namespace local_mock {

struct ReportGuidance {
    QStringList recommendations;
    QStringList concepts;
    QStringList risks;
    QStringList validation;
};

AnalysisReport _assemble_report(const AnalysisRequest& request, const QString& fingerprint,
                                std::vector<AnalysisSection> sections, const std::vector<AnalysisCaseStudy>& cases,
                                const std::vector<AnalysisColor>& palette);
// `mode` is the trend analysis type for the trend module and the module key for the others.
ReportGuidance _report_level_guidance(const AnalysisRequest& request, const QString& mode);
AnalysisBrandAlignment _brand_alignment(const AnalysisRequest& request);
std::vector<AnalysisScoreItem> _hot_product_scores(const AnalysisRequest& request);
std::vector<AnalysisPriorityAction> _brand_priority_actions(const AnalysisRequest& request);
std::vector<AnalysisNameCandidate> _selling_name_candidates(const AnalysisRequest& request);
std::vector<AnalysisFlowStep> _selling_method_chain(const AnalysisRequest& request);
std::vector<AnalysisColor> _stable_palette(const QString& fingerprint);
std::vector<AnalysisMatrixItem> _opportunity_matrix(const AnalysisRequest& request, const QString& mode);

}  // namespace local_mock
}  // namespace qimu
