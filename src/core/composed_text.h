#pragma once

#include <QString>

namespace qimu {

// The text with each letter and the combining marks typed after it ("e" + U+0301) as the one
// character they compose to, where there is one. Text drawn with shaping turned off places a
// mark as a character of its own, over the next letter; composed first, "Céline" prints whole.
// Text without marks stays as typed (compatibility ideographs keep their own glyphs).
QString composed_text(const QString& text);

}  // namespace qimu
