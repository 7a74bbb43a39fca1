#pragma once

#include "core/json.h"

// The shop scan record as the store-scan draft carries it: the extension's scan map validated and
// normalised into every field of the record, products as maps. Throws CaptureValidationError
// with the record's Chinese message.

namespace qimu {

Json store_scan_result_map(const Json& scan);

}  // namespace qimu
