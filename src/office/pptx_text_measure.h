#pragma once

#include <QString>

#include "office/editable_pptx_export.h"

// How wide a line of deck text is set. A deck names its typeface; an office suite that lacks it sets
// Latin text in its default sans face, so a character counts in whichever of the two is wider, and
// office suites set a quarter em apart where Chinese text meets Latin letters or digits.
namespace qimu {

// East Asian Width A, F and W: a wide character.
bool pptx_wide_char(char32_t c);
// Advance of one character, in ems.
double pptx_char_advance_em(char32_t c, bool bold = false, const QString& family = PPTX_CN_FONT);
// The space an office suite sets between two neighbouring characters, in ems.
double pptx_seam_em(char32_t previous, char32_t c);
double pptx_text_width_points(const QString& text, double size_points, bool bold = false,
                              const QString& family = PPTX_CN_FONT);
// How many advances and seams this thread has asked for: what setting text costs, whatever the
// machine's speed, so that a wrapper's cost can be held to the length of its text.
qint64 pptx_char_measurements();

}  // namespace qimu
