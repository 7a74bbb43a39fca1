#include "core/line_breaks.h"

#include <unicode/uchar.h>

#include <QString>
#include <QTextBoundaryFinder>

namespace qimu {

namespace {

// Breaks as their ASCII forms: full-width letters, digits and the signs that belong to numbers
// and words. Full-width punctuation keeps its own (Chinese) behaviour. Curly quotes open and
// close as brackets do, which Chinese text expects of them.
char16_t break_form(char16_t c) {
    if ((c >= u'０' && c <= u'９') || (c >= u'Ａ' && c <= u'Ｚ') || (c >= u'ａ' && c <= u'ｚ')) return c - 0xFEE0;
    switch (c) {
        case u'％':
        case u'＋':
        case u'～':
        case u'＄':
        case u'＃':
        case u'＆':
        case u'／':
        case u'－':
        case u'＿':
        case u'＠':
        case u'＊':
        case u'＝':
            return c - 0xFEE0;
        case u'￥':
            return u'¥';
        case u'￡':
            return u'£';
        case u'￠':
            return u'¢';
        case u'“':
        case u'‘':
            return u'(';
        case u'”':
        case u'’':
            return u')';
        default:
            return c;
    }
}

bool row_end_forbidden(char32_t c) {
    static const std::u32string marks = U"（［｛【〔〖「『《〈〘〚〝“‘([{¥￥$＄€£￡";
    return marks.find(c) != std::u32string::npos;
}

// A break here would leave nothing on the row, or part a line at a blank that glues.
bool is_blank(char32_t c) { return QChar::isSpace(c) && c != 0x00A0 && c != 0x2007 && c != 0x202F; }

bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }

bool is_currency(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL; }

// Letters and digits that may stand before a range mark inside a number: a unit ("12cm×"), a
// digit or a percent sign; not Chinese characters, which break between each other.
bool number_left(char32_t c) {
    if (is_digit(c) || c == U'%' || c == U'％') return true;
    const int cls = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK);
    return u_isalpha(static_cast<UChar32>(c)) && (cls == U_LB_ALPHABETIC || cls == U_LB_HEBREW_LETTER);
}

bool number_right(char32_t c) { return is_digit(c) || is_currency(c); }

// Marks that join two numbers into a range or a product: 1.2–1.4mm · ¥299～¥499 · 32×24cm.
bool is_range_mark(char32_t c) {
    static const std::u32string marks = U"-‐‑‒–−~～〜×✕＊*";
    return marks.find(c) != std::u32string::npos;
}

// Marks inside a number: 97.6 · 1,299 · 09:30.
bool is_number_mark(char32_t c) {
    static const std::u32string marks = U".,:．，：";
    return marks.find(c) != std::u32string::npos;
}

char32_t code_point_at(QStringView text, qsizetype i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    return c.unicode();
}

char32_t code_point_before(QStringView text, qsizetype i) {
    const QChar c = text[i - 1];
    if (c.isLowSurrogate() && i >= 2 && text[i - 2].isHighSurrogate()) return QChar::surrogateToUcs4(text[i - 2], c);
    return c.unicode();
}

qsizetype start_before(QStringView text, qsizetype i) {
    return text[i - 1].isLowSurrogate() && i >= 2 && text[i - 2].isHighSurrogate() ? i - 2 : i - 1;
}

qsizetype end_after(QStringView text, qsizetype i) {
    return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? i + 2 : i + 1;
}

// How a break between text[..before) and text[after..] falls inside a number: between a digit and
// its decimal or thousands mark or before a range mark that joins two numbers (Cut), after such a
// range mark (Joint), or not at all (Allowed).
RowBreak inside_number(QStringView text, qsizetype before, qsizetype after) {
    const char32_t last = code_point_before(text, before);
    const char32_t next = code_point_at(text, after);
    const qsizetype after_next = end_after(text, after);
    const char32_t following = after_next < text.size() ? code_point_at(text, after_next) : 0;
    const qsizetype last_start = start_before(text, before);
    const char32_t preceding = last_start > 0 ? code_point_before(text, last_start) : 0;
    if (before != after) return RowBreak::Allowed;  // a blank between them parts them
    if (is_number_mark(next) && is_digit(last) && is_digit(following)) return RowBreak::Cut;
    if (is_number_mark(last) && is_digit(preceding) && is_digit(next)) return RowBreak::Cut;
    if (is_range_mark(next) && number_left(last) && number_right(following)) return RowBreak::Cut;
    if (is_range_mark(last) && number_left(preceding) && number_right(next)) return RowBreak::Joint;
    return RowBreak::Allowed;
}

}  // namespace

bool row_start_forbidden(char32_t c) {
    static const std::u32string marks =
        U"，。、；：？！）］｝】〕〗」』》〉〙〛〞”’…‥·・．％～〜ー々〻ゝゞヽヾ"
        U"ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿ"
        U"‼⁇⁈⁉‰℃°′″＋+,.;:?!)]}%";
    return marks.find(c) != std::u32string::npos;
}

bool hangs_past_row_end(char32_t c) { return c == U'、' || c == U'。' || c == U'，' || c == U'．'; }

QList<RowBreak> row_breaks(QStringView text) {
    const qsizetype n = text.size();
    QList<RowBreak> ranks(n + 1, RowBreak::Never);
    if (n == 0) return ranks;

    QString folded(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) folded[i] = QChar(break_form(text[i].unicode()));
    QList<bool> unicode_break(n + 1, false);
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, folded);
    for (qsizetype at = lines.toNextBoundary(); at > 0; at = lines.toNextBoundary()) unicode_break[at] = true;
    QList<bool> between_characters(n + 1, false);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.toString());
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        between_characters[at] = true;
    }

    // Each place is judged where the next row would start, past the blanks, against the last
    // character the row would keep, before them.
    qsizetype before = 0;  // end of the last character that is not a blank
    qsizetype after = 0;   // start of the first character at or past i that is not a blank
    for (qsizetype i = 0; i < n; ++i) {
        if (i > 0 && !is_blank(code_point_before(text, i))) before = i;
        if (!between_characters[i] || before == 0) continue;
        // Every place in a run of blanks looks past the same run: it is walked once.
        if (after < i) after = i;
        while (after < n && is_blank(code_point_at(text, after))) after = end_after(text, after);
        if (after == n) {
            ranks[i] = RowBreak::Allowed;
            continue;
        }
        const char32_t last = code_point_before(text, before);
        const char32_t next = code_point_at(text, after);
        if (row_start_forbidden(next) || row_end_forbidden(last)) {
            ranks[i] = RowBreak::Forced;
        } else {
            // Inside a number the Unicode rules may see a break after a range mark; elsewhere they
            // decide.
            const RowBreak number = inside_number(text, before, after);
            ranks[i] = number != RowBreak::Allowed ? number : unicode_break[after] ? RowBreak::Allowed : RowBreak::Cut;
        }
    }
    ranks[n] = RowBreak::Allowed;
    return ranks;
}

std::vector<RowBreak> row_breaks(const std::u32string& text) {
    const QString utf16 = QString::fromStdU32String(text);
    const QList<RowBreak> ranks = row_breaks(QStringView(utf16));
    std::vector<RowBreak> out;
    out.reserve(text.size() + 1);
    qsizetype at = 0;
    for (char32_t c : text) {
        out.push_back(ranks[at]);
        at += QChar::requiresSurrogates(c) ? 2 : 1;
    }
    out.push_back(ranks[at]);
    return out;
}

}  // namespace qimu
