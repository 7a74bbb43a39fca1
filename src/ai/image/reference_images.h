#pragma once

#include <QStringList>

#include "ai/image/ai_image_workbench.h"

namespace qimu {

// Most PNG bytes of all references of one task together, before Base64 (14 MiB).
inline constexpr qint64 MAX_TOTAL_REFERENCE_BYTES = 14'680'064;

// The task's reference images as inline blocks, in order:
// {"type": "image", "mime_type": "image/png", "data": standard padded Base64 of a PNG}.
// Every picture is decoded (upright) and re-encoded as PNG through the codec facade. Throws
// AIImageError at the first file that is missing, unreadable or cannot be re-encoded, or once the
// PNG bytes add up to more than `max_total_bytes`; nothing is sent in that case.
Json encode_reference_image_blocks(const QStringList& paths, qint64 max_total_bytes = MAX_TOTAL_REFERENCE_BYTES);

}  // namespace qimu
