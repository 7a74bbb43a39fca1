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
