#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "ai/services/ai_analysis_provider.h"
#include "ai/services/gemini_research.h"
#include "core/json.h"

namespace qimu {

// One trend of the structured second stage of a web-researched trend analysis. Every text is
// trimmed and non-empty.
struct CompactTrendItem {
    QString name;
    QString judgment;
    QStringList signal_list;  // "signals" in the answer (a Qt keyword in C++)
    QStringList reasons;
    QString audience;
    QStringList scenarios;
    QStringList development_actions;
    QStringList risks;
    QString confidence;  // 低, 中 or 高
    QStringList source_ids;
};

struct CompactTrendReport {
    QString title;
    QStringList summary;                   // 3 to 5
    std::vector<CompactTrendItem> trends;  // 2 to 4
    QStringList opportunities;
    QStringList validation_plan;
    QStringList limitations;

    // Checked strictly: a blank item fails instead of being dropped. Throws GeminiAnalysisError
    // (schema) naming the field, e.g. trends[2].audience.
    static CompactTrendReport from_mapping(const Json& value);
};

class AnalysisReportMapper {
public:
    // The research and its restructured form as one report; every research source is listed,
    // with the trends that cite it.
    static AnalysisReport map_trend(const ResearchBundle& research, const CompactTrendReport& compact,
                                    const AnalysisRequest& request, const QString& model_id,
                                    const QString& model_display_name, const QString& input_fingerprint,
                                    const Json& usage_summary = Json::object());
};

}  // namespace qimu
