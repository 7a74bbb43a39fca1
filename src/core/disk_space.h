#pragma once

#include <functional>
#include <optional>

#include <QString>

namespace qimu {

// Free bytes the user may still fill on the volume of `folder`; nothing when the system cannot
// say.
std::optional<qint64> free_disk_bytes(const QString& folder);
// Test hook: answers in place of the system; an empty one restores the system's.
void set_free_disk_probe(std::function<std::optional<qint64>(const QString& folder)> probe);
// A size for messages, in megabytes with one decimal: "12.3 MB".
QString megabytes_text(qint64 bytes);

}  // namespace qimu
