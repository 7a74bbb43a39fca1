#pragma once

#include <map>

#include <QString>

namespace qimu {

// The largest serialised body the one-request analysis and the image research stage may have
// (decimal bytes: the service counts them so).
inline constexpr qint64 MAX_INLINE_REQUEST_BYTES = 19'000'000;

// Sent in every structured prompt.
extern const QString _COMMON_RULES;
// What each module's report must cover, by module key.
extern const std::map<QString, QString> _MODULE_PROMPTS;

}  // namespace qimu
