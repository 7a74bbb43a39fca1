#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QList>
#include <QStringView>

// Where a row of text may end, for every writer that breaks rows itself: the Unicode line
// breaking rules (letters and digits of every script stay together, "——" and "……" stay whole)
// with the additions Chinese typesetting makes. Full-width letters, digits and signs break as
// their ASCII forms do; a row never starts with closing punctuation, an iteration or prolonged
// sound mark, a small kana, "・", "～" or "+", and never ends with opening punctuation or a
// currency sign; a number keeps its decimals, thousands marks and unit, and a range or product of
// numbers ("1.2–1.4mm", "¥299～¥499", "32×24×12cm") stays whole; curly quotes open and close as
// brackets do.
namespace qimu {

// How good a place between two characters is for ending a row, worst first. A wrapper takes the
// last place that fits at the best rank it finds on the row.
enum class RowBreak : std::uint8_t {
    Never,    // inside a character (a surrogate pair, a base with its marks) or before any content
    Forced,   // between characters, against the punctuation rules: only when nothing else fits
    Cut,      // inside a word or number, the punctuation rules kept: for a word wider than a row
    Joint,    // after the mark that joins a range or product of numbers: for one wider than a row
    Allowed,  // where a reader breaks
};

// The rank of ending a row before text[i], for i from 0 to text.size() (UTF-16 positions). A
// place among blanks has the rank of the place after them, where the next row starts; the end of
// the text is Allowed, its start Never.
QList<RowBreak> row_breaks(QStringView text);
// The same for a text in code points, indexed by code point.
std::vector<RowBreak> row_breaks(const std::u32string& text);

// A character no row starts with (closing punctuation and its kin).
bool row_start_forbidden(char32_t c);

// The Chinese pause and stop marks (、。，．), which office suites let hang past the end of a row.
// A wrapper lets one hang where the row would otherwise have to part the word or number before it,
// one that fits the row alone: "32×24×12cm，" keeps the number whole, and no row starts with "，".
bool hangs_past_row_end(char32_t c);

}  // namespace qimu
