#pragma once

namespace qimu {

// Maps the Windows font families that the interface and the exports name onto installed faces.
void register_font_substitutions();

}  // namespace qimu
