#pragma once

#include "ai/services/ai_analysis_provider.h"

namespace qimu {

// Builds a report back from its to_dict() form, strictly: every key present, no other key, every
// value of the right kind, and every record rule applied. Throws AnalysisError otherwise. Used for
// reports that arrive from the cloud service, which must never be trusted to be well-formed.
AnalysisReport analysis_report_from_dict(const Json& map);

}  // namespace qimu
