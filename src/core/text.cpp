/*
 * Measures, cleans and orders strings, and rounds numbers half to even. For display, control and
 * invisible format characters are first replaced by visible signs and the result is then
 * shortened, in that order, because the shortening looks for finished marks so as not to split
 * them. For sorting, a string becomes a key of alternating text and number parts, and keys are
 * compared part by part. No function keeps state between calls.
 */
#include "core/text.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/composed_text.h"

namespace qimu {

QString errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// A surrogate pair counts once and a lone surrogate also counts as one: "a" followed by an emoji
// outside the BMP has size 3 but length 2.
qsizetype code_point_length(const QString& text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
        ++n;
    }
    return n;
}

QString cut_code_points(const QString& text, qsizetype max_code_points) {
    if (max_code_points <= 0) return {};
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Tested before the next character is consumed, so the cut falls between code points and
        // never inside a surrogate pair.
        if (n == max_code_points) return text.left(i);
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
        ++n;
    }
    return text;
}

// QChar::isSpace leaves out the separators U+001C to U+001F, which Python's str.isspace accepts.
bool is_python_space(char32_t c) { return QChar::isSpace(c) || (c >= 0x1c && c <= 0x1f); }

QString python_strip(const QString& text) {
    // Every such space lies in the Basic Multilingual Plane, so UTF-16 units can be tested alone.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_python_space(text.at(begin).unicode())) ++begin;
    while (end > begin && is_python_space(text.at(end - 1).unicode())) --end;
    return begin == 0 && end == text.size() ? text : text.mid(begin, end - begin);
}

QString strip_text(QString text) {
    // NULs go first: whitespace hidden behind one at either end is then stripped too.
    text.remove(QChar(u'\0'));
    return python_strip(text);
}

namespace {

bool drawn_apart(char32_t c) {
    // The line and paragraph separators are named one by one because their categories are not
    // Other_Format.
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 ||
           QChar::category(c) == QChar::Other_Format;
}

// A joiner between two characters that it may join: both outside ASCII and drawn.
bool shaping_joiner(const QList<uint>& points, qsizetype i) {
    if (points[i] != 0x200c && points[i] != 0x200d) return false;
    const auto joinable = [](char32_t c) {
        return c > 0x7f && !drawn_apart(c) && !QChar::isSpace(c) && QChar::category(c) != QChar::Other_Surrogate;
    };
    // A joiner at either end of the text, beside ASCII or beside another joiner fails this test
    // and gets a mark.
    return i > 0 && i + 1 < points.size() && joinable(points[i - 1]) && joinable(points[i + 1]);
}

}  // namespace

QString visible_text(const QString& text) {
    // A surrogate forces the slow path, since half of a pair cannot tell whether the whole
    // character is a format character, as U+E0001 is.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSurrogate() || drawn_apart(c.unicode()); }))
        return text;
    const QList<uint> points = text.toUcs4();
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (c < 0x20) {
            out += QChar(char16_t(0x2400 + c));
        } else if (c == 0x7f) {
            out += QChar(char16_t(0x2421));
        } else if (drawn_apart(c) && !shaping_joiner(points, i)) {
            // Padded to four digits, longer values kept whole: U+0085 gives [U+0085], U+E0001
            // gives [U+E0001].
            out += QStringLiteral("[U+%1]").arg(QString::number(uint(c), 16).toUpper().rightJustified(4, u'0'));
        } else {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out;
}

// Expects the output of visible_text. The left cut only moves left and the right cut only moves
// right, so the result never exceeds head + tail + 1 units.
QString shortened_visible_text(const QString& out, qsizetype head, qsizetype tail) {
    if (out.size() <= head + tail + 1) return out;
    // A mark is "[U+" and four to six hex digits and "]": at most ten characters.
    constexpr qsizetype longest_mark = 10;
    // Returns the bounds of the mark that the cut falls inside, or the cut twice. With cut 60 and
    // [U+200B] at 55 to 62 it gives {55, 63}, so the mark is dropped whole.
    auto mark_around = [&](qsizetype cut) -> std::pair<qsizetype, qsizetype> {
        const qsizetype from = cut > 0 ? out.lastIndexOf(QStringLiteral("[U+"), cut - 1) : -1;
        if (from < 0 || cut - from >= longest_mark) return {cut, cut};
        const qsizetype close = out.indexOf(QLatin1Char(']'), from);
        if (close < cut || close - from >= longest_mark) return {cut, cut};
        return {from, close + 1};
    };
    qsizetype left = mark_around(head).first;
    if (left > 0 && out.at(left - 1).isHighSurrogate()) --left;
    qsizetype right = mark_around(out.size() - tail).second;
    if (right < out.size() && out.at(right).isLowSurrogate()) ++right;
    return out.left(left) + QStringLiteral("…") + out.mid(right);
}

QString visible_name(const QString& text) { return shortened_visible_text(visible_text(text), 60, 40); }

QString case_fold(const QString& text) {
    if (text.isEmpty()) return text;
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    UErrorCode status = U_ZERO_ERROR;
    // Asks only for the length, as folding can lengthen text ("ß" becomes "ss"). This call reports
    // a buffer overflow, so status must be reset or the second call would return at once.
    const int32_t needed = u_strFoldCase(nullptr, 0, source, static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    QString out(needed, Qt::Uninitialized);
    status = U_ZERO_ERROR;
    u_strFoldCase(reinterpret_cast<UChar*>(out.data()), needed, source, static_cast<int32_t>(text.size()),
                  U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return text.toCaseFolded();
    return out;
}

double round_half_even(double value, int digits) {
    if (!std::isfinite(value)) return value;
    if (digits == 0) {
        // nearbyint follows the thread's rounding mode, so the mode is set for this call and then
        // restored: 2.5 gives 2, 3.5 gives 4.
        const int previous = std::fegetround();
        std::fesetround(FE_TONEAREST);
        const double r = std::nearbyint(value);
        std::fesetround(previous);
        return r;
    }
    // printf rounds the exact binary value correctly, ties to even, which is what Python does.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return std::strtod(buf, nullptr);
}

// The value must be finite and fit long long: NaN and infinities pass through the rounding
// unchanged, and casting them is undefined.
long long round_half_even_to_int(double value) { return static_cast<long long>(round_half_even(value, 0)); }

// Parts alternate, starting and ending with text that may be empty: "10a" becomes "", 10, "a".
// Equal positions in two keys therefore hold the same kind of part.
NaturalSortKey natural_sort_key(const QString& text) {
    std::vector<NaturalSortKey::Part> parts;
    QString run;
    bool in_digits = false;
    auto flush = [&](bool number) {
        if (number) {
            qsizetype start = 0;
            while (start + 1 < run.size() && run.at(start) == QLatin1Char('0')) ++start;
            // Leading zeros are dropped but the last digit stays: "007" becomes "7" and "000"
            // becomes "0", so "a01" and "a1" compare as equal.
            parts.push_back({true, run.mid(start)});
        } else {
            parts.push_back({false, case_fold(run)});
        }
        run.clear();
    };
    for (QChar c : text) {
        const bool digit = c.isDigit();
        if (digit != in_digits) {
            flush(in_digits);
            in_digits = digit;
        }
        // Unicode decimal digits count by value, so they are kept as ASCII for comparison.
        run += digit ? QChar(u'0' + c.digitValue()) : c;
    }
    flush(in_digits);
    if (in_digits) parts.push_back({false, QString()});
    return NaturalSortKey(std::move(parts));
}

std::strong_ordering NaturalSortKey::operator<=>(const NaturalSortKey& other) const {
    const std::size_t n = std::min(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Part& a = parts_[i];
        const Part& b = other.parts_[i];
        if (a.number) {
            // Without leading zeros the longer number is the larger, and equal lengths compare
            // digit by digit, so no number is converted and none can overflow: 9 sorts before 10.
            if (a.text.size() != b.text.size()) return a.text.size() <=> b.text.size();
        }
        const int c = QString::compare(a.text, b.text, Qt::CaseSensitive);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // When one key is the beginning of the other, the shorter sorts first: "file" before "file2".
    return parts_.size() <=> other.parts_.size();
}

namespace {

bool is_mark(char32_t c) {
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

}  // namespace

// Composes only a character followed by marks, such as "e" with U+0301 into "é". Characters
// without marks stay as they are, even those that normalizing the whole text would replace, such
// as U+212B.
QString composed_text(const QString& text) {
    // Most text has no mark at all, and cards ask on every paint: no mark is below U+0300.
    bool marked = false;
    for (qsizetype i = 0; i < text.size() && !marked; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x300) continue;
        char32_t c = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
            c = QChar::surrogateToUcs4(unit, text[++i].unicode());
        marked = is_mark(c);
    }
    if (!marked) return text;
    const std::u32string code_points = text.toStdU32String();
    QString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < code_points.size();) {
        // The first code point is taken whatever it is, so a mark at the start of the text opens
        // its own cluster and the loop always advances.
        std::size_t end = i + 1;
        while (end < code_points.size() && is_mark(code_points[end])) ++end;
        const QString cluster = QString::fromStdU32String(code_points.substr(i, end - i));
        out += end - i > 1 ? cluster.normalized(QString::NormalizationForm_C) : cluster;
        i = end;
    }
    return out;
}

}  // namespace qimu
