#pragma once

#include <compare>
#include <vector>

#include <QString>

namespace qimu {

// The system's text for an errno value, in the locale's encoding.
QString errno_text(int code);

// Lengths and cuts in Unicode code points, never UTF-16 units: a cut never splits a surrogate pair.
qsizetype code_point_length(const QString& text);
QString cut_code_points(const QString& text, qsizetype max_code_points);

// White space as Python's str.isspace() sees it: Unicode white space, the ideographic space and
// the information separators U+001C..U+001F.
bool is_python_space(char32_t c);
// The text without that white space at both ends, as Python's str.strip().
QString python_strip(const QString& text);
// Removes NUL characters, then strips as python_strip.
QString strip_text(QString text);

// A name from outside (a member of a package, a line of a sum list, a file being imported) as a
// message shows it: every character that is not drawn, or that changes how the text around it is
// drawn, becomes a visible mark, so that a name can neither hide part of itself nor turn the
// sentence around it. Controls below U+0020 and U+007F become their control pictures ("␀".."␟",
// "␡"); the C1 controls, the line and paragraph separators and every format character (the
// bidirectional marks, embeddings, overrides and isolates, the Arabic letter mark, zero-width
// characters, the byte-order mark, tags) become "[U+202E]". A zero-width joiner or non-joiner
// between two letters or symbols outside ASCII stays: it shapes Persian and Indic words and emoji
// sequences, and changes no direction.
QString visible_text(const QString& text);

// `visible_text`, with a very long text shortened in the middle (its first 60 and last 40
// characters kept): the cut never falls inside a "[U+202E]" mark or a surrogate pair.
QString visible_name(const QString& text);
// A text made by `visible_text` shortened to its first `head` and last `tail` characters around
// "…", the cut moved out of any mark or surrogate pair it would split.
QString shortened_visible_text(const QString& text, qsizetype head, qsizetype tail);

// Full Unicode case folding ("Straße" folds to "strasse"), as Python's str.casefold().
QString case_fold(const QString& text);

// Round half to even at `digits` decimals on the exact binary value, as Python's round().
double round_half_even(double value, int digits = 0);
long long round_half_even_to_int(double value);

// Sort key that orders "file2" before "file10": alternating non-digit runs (case-folded) and
// digit runs (compared by value), always beginning and ending with a non-digit run.
class NaturalSortKey {
public:
    struct Part {
        bool number = false;
        QString text;  // case-folded text, or the digit run without leading zeros (ASCII digits)
    };
    explicit NaturalSortKey(std::vector<Part> parts) : parts_(std::move(parts)) {}
    const std::vector<Part>& parts() const { return parts_; }
    std::strong_ordering operator<=>(const NaturalSortKey& other) const;
    bool operator==(const NaturalSortKey& other) const { return (*this <=> other) == 0; }

private:
    std::vector<Part> parts_;
};

NaturalSortKey natural_sort_key(const QString& text);

}  // namespace qimu
