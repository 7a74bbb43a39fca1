#pragma once

#include <QString>

#include "core/json.h"

// The diagnostics a shop scan carries come from a page the user was logged in to, so only a
// fixed set of bounded, non-secret values is kept: unknown keys dropped, numbers clamped, texts
// masked and cut, links reduced to host and path, the structure sample bounded in bytes.

namespace qimu {

inline constexpr int DIAGNOSTIC_COUNT_MAX = 100000;
inline constexpr int DOM_SAMPLE_MAX_IMAGES = 20;
inline constexpr int DOM_SAMPLE_MAX_ANCESTOR_DEPTH = 6;
inline constexpr int DOM_SAMPLE_MAX_BYTES = 65536;

Json _scan_diagnostics(const Json& value);
Json _sanitize_dom_sample(const Json& value);
QString _sample_text(const Json& value, int limit);
QString _sample_host_path(const Json& value, int limit = 640);
qint64 _diagnostic_count(const Json& value);

}  // namespace qimu
