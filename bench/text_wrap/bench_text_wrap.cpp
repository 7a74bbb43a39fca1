// Wraps long text through the row wrappers the decks draw from, beside the wrappers they replaced
// (copied below as they were), and checks that both give the same rows.
//
//   bench_text_wrap [characters] [blanks] [repeats] [only]
//
// With `only` ("analysis", "presentation" or "row breaks"), just the cases whose name holds it.
//
// Cases, each timed in this thread's CPU time, best of `repeats` (default 3; a baseline slower
// than two seconds runs once):
// - `characters` (default 100,000) of mixed Chinese and Latin text (prices, ranges, percentages,
//   file names, quoted terms), as one paragraph and as paragraphs of 300 characters, through the
//   analysis deck's wrapper (`_wrap_display_text`, a block body) and the presentation wrapper
//   (`wrap_slide_text`, 16 pt in a 10-inch box);
// - `blanks` (default 40,000) blanks between two words through `row_breaks`.
// The baselines are the analysis wrapper that counted the rest of its paragraph after every row,
// the presentation wrapper that measured the whole rest of its paragraph for every row and prefix,
// and the row-breaking rule that walked the rest of a run of blanks from each of its blanks.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <QGuiApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <unicode/uchar.h>

#include "ai/analysis/analysis_pptx_text.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "bench_support.h"
#include "core/line_breaks.h"
#include "core/text.h"
#include "office/pptx_text_measure.h"

using namespace qimu;

namespace baseline {

// ---- the row-breaking rule as it was ----------------------------------------------------------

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
    for (qsizetype i = 0; i < n; ++i) {
        if (i > 0 && !is_blank(code_point_before(text, i))) before = i;
        if (!between_characters[i] || before == 0) continue;
        qsizetype after = i;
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

// ---- the analysis deck's wrapper as it was ------------------------------------------------------

const QString BULLET = QStringLiteral("• ");

QString rstrip(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    text.truncate(end);
    return text;
}

int char_width(char32_t c) { return pptx_wide_char(c) ? 2 : 1; }

// Office suites lay text out on their own grid; a little room keeps a line that only just fits
// from being wrapped there.
constexpr double BOX_FILL = 0.97;

double box_points(const AnalysisPptxTextBox& box) { return box.width_inches * 72.0 * BOX_FILL; }

char32_t closing_quote(char32_t c) {
    switch (c) {
        case U'“':
            return U'”';
        case U'‘':
            return U'’';
        case U'「':
            return U'」';
        case U'『':
            return U'』';
        case U'《':
            return U'》';
        default:
            return 0;
    }
}

bool is_space(char32_t c) { return c < 0x10000 && QChar(static_cast<char16_t>(c)).isSpace(); }

// Characters that carry content (not blanks, not closing punctuation) in [from, to).
int content_count(const std::u32string& chars, std::size_t from, std::size_t to) {
    int count = 0;
    for (std::size_t i = from; i < to; ++i) count += !is_space(chars[i]) && !row_start_forbidden(chars[i]);
    return count;
}

// Measures a line as its characters are added.
class LineMeter {
public:
    LineMeter(int limit, const std::optional<AnalysisPptxTextBox>& box)
        : limit_(limit), box_(box), meter_(box && box->bold) {}
    void start(const QString& lead) {
        columns_ = _display_width(lead);
        meter_.restart(PptxRowStart::Unknown);
        for (char32_t c : lead.toUcs4()) meter_.add(c);
    }
    bool fits(char32_t c, bool columns_count = true) const {
        if (columns_count && columns_ + char_width(c) > limit_) return false;
        return !box_ || (meter_.em() + meter_.next(c)) * box_->size_points <= box_points(*box_);
    }
    void add(char32_t c) {
        columns_ += char_width(c);
        meter_.add(c);
    }
    bool has_box() const { return box_.has_value(); }

private:
    int limit_;
    std::optional<AnalysisPptxTextBox> box_;
    int columns_ = 0;
    PptxRowMeter meter_;
};

// Whether a row starting at chars[start] and ending before chars[b] would cut the last quoted term
// opened on it, one that closes only on a later row. A term the row opens with cannot move down.
bool splits_quote(const std::u32string& chars, std::size_t start, std::size_t b) {
    for (std::size_t i = b; i-- > start + 1;) {
        const char32_t close = closing_quote(chars[i]);
        if (!close) continue;
        const auto found = chars.find(close, i + 1);
        return found != std::u32string::npos && found >= b;
    }
    return false;
}

// Moves a break before chars[end] back to the last place where the shared row-breaking rule lets a
// reader's row end; returns `end` itself when no such place lies after `start`. A quoted term
// that opens on the row moves down whole where the row can end before it; only a run wider than a
// whole row is parted by width, and the punctuation rules give way only where nothing else fits.
std::size_t allowed_break(const std::u32string& chars, const std::vector<RowBreak>& ranks, std::size_t start,
                          std::size_t end) {
    for (const RowBreak rank : {RowBreak::Allowed, RowBreak::Joint, RowBreak::Cut, RowBreak::Forced}) {
        for (const bool keep_quotes : {true, false}) {
            for (std::size_t b = end; b > start; --b) {
                if (ranks[b] >= rank && !(keep_quotes && splits_quote(chars, start, b))) return b;
            }
        }
    }
    return end;
}

// With `keep_break_blanks`, the blanks a break falls on stay at the end of the row before it, where
// an office suite does not show them, so that the rows can be put back together exactly.
QStringList wrap_rows(const QString& text, int maximum, const std::optional<AnalysisPptxTextBox>& box,
                      bool keep_break_blanks) {
    const int limit = std::max(12, maximum);
    QString normalised = text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList out;
    for (const QString& source : normalised.split(QLatin1Char('\n'))) {
        QString line = python_strip(source);
        if (line.isEmpty()) continue;
        bool prefixed = false;
        for (const QString& marker : {QStringLiteral("- "), QStringLiteral("• "), QStringLiteral("· ")}) {
            if (line.startsWith(marker)) {
                line = python_strip(line.mid(marker.size()));
                prefixed = true;
                break;
            }
        }
        const QString indent = prefixed ? QStringLiteral("  ") : QString();
        const std::u32string chars = line.toStdU32String();
        const std::vector<RowBreak> ranks = row_breaks(chars);
        LineMeter meter(limit, box);
        std::size_t pos = 0;
        bool first = true;
        while (pos < chars.size()) {
            const QString lead = first ? (prefixed ? BULLET : QString()) : indent;
            first = false;
            meter.start(lead);
            std::size_t end = pos;
            while (end < chars.size() && (end == pos || meter.fits(chars[end]))) meter.add(chars[end++]);
            std::size_t cut = end;
            if (end < chars.size()) {
                cut = allowed_break(chars, ranks, pos, end);
                const int tail = content_count(chars, cut, chars.size());
                const bool latin = std::none_of(chars.begin() + static_cast<std::ptrdiff_t>(cut), chars.end(),
                                                [](char32_t c) { return pptx_wide_char(c); });
                if (tail > 0 && tail <= 2 && !latin) {
                    // The rest is a short tail: keep it on this line where the box has room for it,
                    // else give it company from this line.
                    LineMeter rest = meter;
                    bool room = rest.has_box();
                    for (std::size_t i = end; room && i < chars.size(); ++i) {
                        room = rest.fits(chars[i], false);
                        rest.add(chars[i]);
                    }
                    if (room) {
                        cut = chars.size();
                    } else {
                        std::size_t earlier = cut;
                        while (earlier > pos + 1 && content_count(chars, earlier, chars.size()) < 4) --earlier;
                        earlier = allowed_break(chars, ranks, pos, earlier);
                        if (earlier > pos && earlier < cut) cut = earlier;
                    }
                }
            }
            std::size_t next = cut;
            while (next < chars.size() && is_space(chars[next])) ++next;
            const bool kept = keep_break_blanks && next < chars.size();
            const QString row = lead + QString::fromStdU32String(chars.substr(pos, (kept ? next : cut) - pos));
            out << (kept ? row : rstrip(row));
            pos = next;
        }
    }
    return out;
}

// ---- the presentation wrapper as it was -------------------------------------------------------

// A text's lines at `points`, each no wider than `width` (points) where the shared row-breaking
// rule allows: each row ends at the last place of the best rank that fits, so a word or number is
// parted only when it alone is wider than the line.
QStringList wrap_text(const QString& text, double points, double width, const QString& family, bool bold) {
    const auto fits = [&](QStringView line) {
        return pptx_text_width_points(line.trimmed().toString(), points, bold, family) <= width;
    };
    QStringList lines;
    for (const QString& paragraph : text.split(u'\n')) {
        const QList<RowBreak> ranks = row_breaks(QStringView(paragraph));
        const QStringView rest(paragraph);
        qsizetype start = 0;
        while (!fits(rest.mid(start))) {
            qsizetype cut = -1;
            for (const RowBreak rank : {RowBreak::Allowed, RowBreak::Joint, RowBreak::Cut, RowBreak::Forced}) {
                // A row only grows wider as it takes more characters.
                for (qsizetype at = start + 1; at < paragraph.size() && fits(rest.mid(start, at - start)); ++at) {
                    if (ranks[at] >= rank) cut = at;
                }
                if (cut > 0) break;
            }
            if (cut < 0) {
                // Not even one character fits: it takes the row alone.
                cut = start + 1;
                while (cut < paragraph.size() && ranks[cut] == RowBreak::Never) ++cut;
            }
            lines << rest.mid(start, cut - start).trimmed().toString();
            start = cut;
            while (start < paragraph.size() && paragraph.at(start).isSpace()) ++start;
        }
        lines << rest.mid(start).trimmed().toString();
    }
    return lines;
}

}  // namespace baseline

namespace {

// Mixed text as a report or a slide carries it: Chinese sentences with Latin words, prices,
// ranges, percentages, file names and quoted terms, blanks between the Latin pieces.
QString mixed_text(qsizetype characters) {
    static const QStringList pieces = {
        QStringLiteral("轻量通勤托特包的肩带加宽受力点，"),
        QStringLiteral("券后 ¥299～¥499，"),
        QStringLiteral("好评率 97.6%，"),
        QStringLiteral("尺寸 32×24×12cm；"),
        QStringLiteral("厚度 1.2–1.4mm 的头层牛皮。"),
        QStringLiteral("Céline Triomphe canvas tote "),
        QStringLiteral("截图文件 phone_o6.jpg 对应首页，"),
        QStringLiteral("“软结构”与《城市通勤》系列"),
        QStringLiteral("minimal leather shoulder bag with magnetic closure "),
        QStringLiteral("五金颜色：哑光金（PVD 镀层），"),
        QStringLiteral("适合 25～35 岁的城市通勤人群。"),
        QStringLiteral("Spring/Summer 2026 capsule, "),
    };
    QRandomGenerator random(2026);
    QString text;
    text.reserve(characters + 64);
    while (text.size() < characters) text += pieces.at(random.bounded(pieces.size()));
    text.truncate(characters);
    return text;
}

QString in_paragraphs(const QString& text, qsizetype length) {
    QStringList paragraphs;
    for (qsizetype at = 0; at < text.size(); at += length) paragraphs << text.mid(at, length);
    return paragraphs.join(u'\n');
}

template <typename Result>
struct Timed {
    double best_ms = 0;
    Result result;
};

template <typename Run>
auto timed(const Run& run, int repeats) {
    Timed<decltype(run())> out;
    for (int i = 0; i < repeats; ++i) {
        const double start = bench::thread_cpu_ms();
        auto result = run();
        const double ms = bench::thread_cpu_ms() - start;
        out.best_ms = i == 0 ? ms : std::min(out.best_ms, ms);
        out.result = std::move(result);
        if (ms > 2000) break;  // a slow baseline runs once
    }
    return out;
}

template <typename Result>
void report(const QString& name, const Timed<Result>& now, const Timed<Result>& before) {
    std::printf("%-44s %10.1f %10.1f %9.1fx  %s\n", qPrintable(name), now.best_ms, before.best_ms,
                now.best_ms > 0 ? before.best_ms / now.best_ms : 0.0,
                now.result == before.result ? "same" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const qsizetype characters = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100000;
    const qsizetype blanks = argc > 2 ? QByteArray(argv[2]).toLongLong() : 40000;
    const int repeats = argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 3;
    const QString only = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
    const auto wanted = [&only](const char* name) { return QLatin1String(name).contains(only); };

    const QString one = mixed_text(characters);
    const QString many = in_paragraphs(one, 300);
    const QString family = QStringLiteral("Microsoft YaHei");
    constexpr int columns = 104;

    std::printf("%lld mixed characters, %lld blanks; CPU ms, best of %d\n", static_cast<long long>(characters),
                static_cast<long long>(blanks), repeats);
    std::printf("%-44s %10s %10s %10s  %s\n", "case", "now", "baseline", "ratio", "rows");
    for (const auto& [name, text] : {std::pair{"one paragraph", one}, std::pair{"300-character paragraphs", many}}) {
        const QStringList lines = text.split(u'\n');
        if (wanted("analysis deck")) {
            const auto analysis = timed(
                [&] {
                    QStringList rows;
                    for (const QString& line : lines) rows += _wrap_display_text(line, columns, BLOCK_BODY_BOX);
                    return rows;
                },
                repeats);
            const auto analysis_before = timed(
                [&] {
                    QStringList rows;
                    for (const QString& line : lines) {
                        rows += baseline::wrap_rows(line, columns, BLOCK_BODY_BOX, false);
                    }
                    return rows;
                },
                repeats);
            report(QStringLiteral("analysis deck, %1").arg(QLatin1String(name)), analysis, analysis_before);
        }
        if (wanted("presentation")) {
            const auto slide = timed([&] { return wrap_slide_text(text, 16, 10.0, family); }, repeats);
            const auto slide_before =
                timed([&] { return baseline::wrap_text(text, 16, 10.0 * 72.0 * 0.97, family, false); }, repeats);
            report(QStringLiteral("presentation, %1").arg(QLatin1String(name)), slide, slide_before);
        }
    }

    if (wanted("row breaks")) {
        const QString run = QStringLiteral("a") + QString(blanks, u' ') + QStringLiteral("b");
        const auto breaks = timed([&] { return row_breaks(QStringView(run)); }, repeats);
        const auto breaks_before = timed([&] { return baseline::row_breaks(QStringView(run)); }, repeats);
        report(QStringLiteral("row breaks, a run of blanks"), breaks, breaks_before);
    }
    return 0;
}
