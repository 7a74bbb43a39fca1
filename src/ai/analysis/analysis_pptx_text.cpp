#include "ai/analysis/analysis_pptx_text.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QHash>
#include <QRegularExpression>

#include "core/line_breaks.h"
#include "core/text.h"
#include "office/editable_pptx_export.h"
#include "office/pptx_text_measure.h"

namespace qimu {

const std::vector<std::pair<QString, QString>> FIELD_LABELS = {
    {"summary", "摘要"},
    {"conclusion", "结论"},
    {"core_judgment", "核心判断"},
    {"finding", "判断"},
    {"findings", "分析要点"},
    {"basis", "依据"},
    {"evidence", "依据"},
    {"evidence_items", "依据"},
    {"example", "案例"},
    {"examples", "案例"},
    {"case", "案例"},
    {"cases", "案例"},
    {"recommendation", "开发建议"},
    {"recommendations", "开发建议"},
    {"design_actions", "设计动作"},
    {"actions", "设计动作"},
    {"risk", "风险"},
    {"risks", "风险"},
    {"confidence", "置信度"},
    {"stage", "当前阶段"},
    {"drivers", "驱动因素"},
    {"audience", "适用人群"},
    {"target_audience", "目标人群"},
    {"scenarios", "适用场景"},
    {"scenario", "适用场景"},
    {"bag_shapes", "包型"},
    {"materials", "材质"},
    {"colors", "色彩"},
    {"hardware", "五金"},
    {"structure", "结构"},
    {"validation", "验证建议"},
    {"limitations", "局限"},
    {"observed_signals", "观察信号"},
    {"learnings", "可借鉴点"},
    {"usage", "用途"},
    {"purpose", "用途"},
    {"pairing", "搭配建议"},
    {"pairing_advice", "搭配建议"},
    {"strength", "强度"},
    {"opportunity", "机会"},
    {"action", "行动"},
    {"rationale", "评分依据"},
    {"direction", "方向"},
    {"priority", "优先级"},
    {"meaning", "寓意"},
    {"label", "步骤"},
    {"strengths", "它强在"},
    {"difference_opportunities", "差异机会"},
    {"borrowable", "可借鉴"},
    {"avoid_copying", "不建议照搬"},
    {"executable_actions", "可执行开发建议"},
};

const QSet<QString> SKIP_FIELDS = {"id",          "hex",          "key",          "name",          "color",
                                   "image",       "title",        "is_mock",      "filename",      "case_type",
                                   "file_name",   "hex_color",    "image_path",   "module_key",    "image_paths",
                                   "source_type", "module_title", "report_title", "related_images"};

namespace {

const QString BULLET = QStringLiteral("• ");

QString label_of(const QString& key) {
    for (const auto& [k, label] : FIELD_LABELS) {
        if (k == key) return label;
    }
    return QString(key).replace(QLatin1Char('_'), QLatin1Char(' '));
}

bool is_field_label_key(const QString& key) {
    return std::any_of(FIELD_LABELS.begin(), FIELD_LABELS.end(), [&](const auto& e) { return e.first == key; });
}

const Json* member(const Json& map, const QString& key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(to_std(key));
    return it == map.end() ? nullptr : &*it;
}

QString first_scalar(const Json& map, const QStringList& names) {
    for (const QString& name : names) {
        if (const Json* v = member(map, name)) {
            const QString text = _scalar_text(*v);
            if (!text.isEmpty()) return text;
        }
    }
    return {};
}

QString rstrip(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    text.truncate(end);
    return text;
}

const QStringList& labels_longest_first() {
    static const QStringList labels = [] {
        QStringList out;
        for (const auto& entry : FIELD_LABELS) {
            if (!out.contains(entry.second)) out << entry.second;
        }
        std::stable_sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
            return code_point_length(a) > code_point_length(b);
        });
        return out;
    }();
    return labels;
}

const std::vector<QRegularExpression>& label_patterns() {
    static const std::vector<QRegularExpression> patterns = [] {
        std::vector<QRegularExpression> out;
        for (const QString& label : labels_longest_first()) {
            out.emplace_back("^" + QRegularExpression::escape(label) + R"(\d*\s*[：:]\s*)",
                             QRegularExpression::UseUnicodePropertiesOption);
        }
        return out;
    }();
    return patterns;
}

}  // namespace

// ---- reading report values -----------------------------------------------------------------------

AnalysisReportView analysis_report_view(const AnalysisReport& report) {
    AnalysisReportView view;
    view.fields = report.to_dict();
    view.derived["title"] = to_std(report.title());
    view.derived["input_image_count"] = report.input_image_count();
    view.derived["image_count"] = report.image_count();
    view.derived["mock_status"] = to_std(report.mock_status());
    view.derived["disclaimer"] = to_std(report.disclaimer());
    return view;
}

AnalysisReportView analysis_report_view(const Json& map) {
    AnalysisReportView view;
    view.fields = map;
    return view;
}

bool _is_empty(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

Json _field(const Json& value, const QStringList& names, const Json& fallback) {
    for (const QString& name : names) {
        if (const Json* v = member(value, name); v && !_is_empty(*v)) return *v;
    }
    return fallback;
}

Json _field(const AnalysisReportView& report, const QStringList& names, const Json& fallback) {
    for (const QString& name : names) {
        if (const Json* v = member(report.fields, name); v && !_is_empty(*v)) return *v;
        if (const Json* v = member(report.derived, name); v && !_is_empty(*v)) return *v;
    }
    return fallback;
}

Json _sequence(const Json& value) {
    if (value.is_null()) return Json::array();
    if (value.is_array()) return value;
    return Json::array({value});
}

QString _scalar_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? QStringLiteral("是") : QStringLiteral("否");
        case Json::value_t::string:
            return python_strip(from_std(value.get_ref<const std::string&>()));
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return python_strip(json_value_text(value));
        default:
            return {};
    }
}

QStringList _flatten_value(const Json& value, const QString& label) {
    QStringList out;
    if (value.is_array()) {
        int index = 0;
        for (const Json& item : value) {
            ++index;
            QStringList lines = _flatten_value(item);
            if (lines.isEmpty()) continue;
            if (!label.isEmpty()) lines[0] = label + QString::number(index) + QStringLiteral("：") + lines[0];
            out += lines;
        }
        return out;
    }
    if (value.is_object()) {
        auto add = [&](const QString& key, const Json& v) {
            // A nested map labels its own lines.
            out += v.is_object() ? _flatten_value(v) : _flatten_value(v, label_of(key));
        };
        for (const auto& [key, unused] : FIELD_LABELS) {
            if (SKIP_FIELDS.contains(key)) continue;
            if (const Json* v = member(value, key)) add(key, *v);
        }
        for (auto it = value.begin(); it != value.end(); ++it) {
            const QString key = from_std(it.key());
            if (SKIP_FIELDS.contains(key) || is_field_label_key(key)) continue;
            add(key, it.value());
        }
        if (out.isEmpty()) {
            const QString title = first_scalar(value, {"title", "name", "conclusion", "trend_name"});
            if (!title.isEmpty()) out << title;
        }
        return out;
    }
    const QString text = _scalar_text(value);
    if (!text.isEmpty()) out << (label.isEmpty() ? text : label + QStringLiteral("：") + text);
    return out;
}

std::optional<AnalysisPptxTextBlock> _block_from_value(const Json& value, const QString& fallback_title,
                                                       const QString& role) {
    QString title = first_scalar(value, {"title", "name", "section_title", "trend_name"});
    if (title.isEmpty()) title = fallback_title;

    QStringList raw;
    if (value.is_object()) {
        const bool structured = std::any_of(FIELD_LABELS.begin(), FIELD_LABELS.end(), [&](const auto& e) {
            const Json* v = member(value, e.first);
            return v && !_is_empty(*v);
        });
        if (!structured) {
            const Json body = _field(value, {"items", "content"});
            if (!body.is_null()) {
                for (const Json& element : _sequence(body)) {
                    const QString text = _scalar_text(element);
                    if (!text.isEmpty()) {
                        raw << text;
                    } else {
                        raw += _flatten_value(element);
                    }
                }
            }
        }
        for (const auto& [key, label] : FIELD_LABELS) {
            if (const Json* v = member(value, key)) raw += _flatten_value(*v, label);
        }
        for (auto it = value.begin(); it != value.end(); ++it) {
            const QString key = from_std(it.key());
            if (key == QLatin1String("items") || key == QLatin1String("content") || SKIP_FIELDS.contains(key) ||
                is_field_label_key(key)) {
                continue;
            }
            raw += _flatten_value(it.value(), label_of(key));
        }
    } else {
        raw = _flatten_value(value);
    }

    QStringList lines;
    QSet<QString> kept;
    for (const QString& line : raw) {
        const QString t = python_strip(line);
        if (t.isEmpty() || kept.contains(t)) continue;
        kept.insert(t);
        lines << (t.startsWith(QStringLiteral("•")) || t.startsWith(QLatin1Char('-')) ? t : BULLET + t);
    }
    if (lines.isEmpty()) return std::nullopt;
    return AnalysisPptxTextBlock{title, lines, role};
}

std::vector<AnalysisPptxTextBlock> _blocks_from_field(const AnalysisReportView& report, const QStringList& names,
                                                      const QString& title, const QString& role) {
    const Json value = _field(report, names);
    if (value.is_null()) return {};
    const Json elements = _sequence(value);
    const bool all_scalar = !elements.empty() && std::all_of(elements.begin(), elements.end(),
                                                             [](const Json& e) { return !_scalar_text(e).isEmpty(); });
    if (all_scalar) {
        QStringList lines;
        for (const Json& e : elements) lines << BULLET + _scalar_text(e);
        return {AnalysisPptxTextBlock{title, lines, role}};
    }
    std::vector<AnalysisPptxTextBlock> out;
    int index = 0;
    for (const Json& e : elements) {
        ++index;
        const QString fallback = elements.size() == 1 ? title : title + QLatin1Char(' ') + QString::number(index);
        if (auto block = _block_from_value(e, fallback, role)) out.push_back(std::move(*block));
    }
    return out;
}

// ---- display width and wrapping ------------------------------------------------------------------

namespace {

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

// What the wrapper asks of the rest of a paragraph after every row, worked out once for the
// whole paragraph so that a long one costs no more per row than a short one.
class WrappedParagraph {
public:
    explicit WrappedParagraph(const QString& line)
        : chars_(line.toStdU32String()),
          ranks_(row_breaks(chars_)),
          content_after_(chars_.size() + 1, 0),
          wide_after_(chars_.size() + 1, false),
          last_opening_(chars_.size(), NONE),
          closing_after_(chars_.size(), NONE) {
        std::size_t opening = NONE;
        for (std::size_t i = 0; i < chars_.size(); ++i) {
            if (closing_quote(chars_[i])) opening = i;
            last_opening_[i] = opening;
        }
        // The next place of each closing quote, walking back from the end.
        QHash<char32_t, std::size_t> next_closing;
        for (std::size_t i = chars_.size(); i-- > 0;) {
            const char32_t c = chars_[i];
            content_after_[i] = content_after_[i + 1] + (!is_space(c) && !row_start_forbidden(c));
            wide_after_[i] = wide_after_[i + 1] || pptx_wide_char(c);
            if (const char32_t close = closing_quote(c)) closing_after_[i] = next_closing.value(close, NONE);
            next_closing.insert(c, i);
        }
    }

    const std::u32string& chars() const { return chars_; }
    const std::vector<RowBreak>& ranks() const { return ranks_; }
    // Characters that carry content (not blanks, not closing punctuation) from `from` on.
    int content_from(std::size_t from) const { return content_after_[from]; }
    // Whether nothing from `from` on is a wide (Chinese) character.
    bool latin_from(std::size_t from) const { return !wide_after_[from]; }

    // Whether a row starting at chars[start] and ending before chars[b] would cut the last quoted
    // term opened on it, one that closes only on a later row. A term the row opens with cannot
    // move down.
    bool splits_quote(std::size_t start, std::size_t b) const {
        if (b < start + 2) return false;
        const std::size_t opening = last_opening_[b - 1];
        if (opening == NONE || opening < start + 1) return false;
        const std::size_t closing = closing_after_[opening];
        return closing != NONE && closing >= b;
    }

private:
    static constexpr std::size_t NONE = std::u32string::npos;

    std::u32string chars_;
    std::vector<RowBreak> ranks_;
    std::vector<int> content_after_;
    std::vector<bool> wide_after_;
    std::vector<std::size_t> last_opening_;   // the last opening quote at or before each place
    std::vector<std::size_t> closing_after_;  // for an opening quote, where its closing one follows
};

// Measures a line as its characters are added.
class LineMeter {
public:
    LineMeter(int limit, const std::optional<AnalysisPptxTextBox>& box)
        : limit_(limit), box_(box), meter_(box && box->bold) {}
    void start(const QString& lead) {
        columns_ = _display_width(lead);
        // A row sits in a body among other statements' rows, which this measure does not see.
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
    // Whether `c` still fits the whole width of the box, without the room kept for an office
    // suite's own measure: a mark hangs only where it does, so that the suite keeps the row whole.
    bool fits_box(char32_t c) const {
        return !box_ || (meter_.em() + meter_.next(c)) * box_->size_points <= box_->width_inches * 72.0;
    }

private:
    int limit_;
    std::optional<AnalysisPptxTextBox> box_;
    int columns_ = 0;
    PptxRowMeter meter_;
};

// Whether a row from chars[start] that overflows at chars[end] holds one unit that fits it alone
// and overflows only by the pause or stop mark after it, which may hang rather than the unit be
// parted.
bool may_hang(const WrappedParagraph& paragraph, std::size_t start, std::size_t end) {
    const std::vector<RowBreak>& ranks = paragraph.ranks();
    const std::u32string& chars = paragraph.chars();
    return end > start + 1 && end < chars.size() && hangs_past_row_end(chars[end]) &&
           ranks[end + 1] == RowBreak::Allowed &&
           std::none_of(ranks.begin() + start + 1, ranks.begin() + end + 1,
                        [](RowBreak rank) { return rank == RowBreak::Allowed; });
}

// Moves a break before chars[end] back to the last place where the shared row-breaking rule lets a
// reader's row end; returns `end` itself when no such place lies after `start`. A quoted term
// that opens on the row moves down whole where the row can end before it; only a run wider than a
// whole row is parted by width, and the punctuation rules give way only where nothing else fits.
std::size_t allowed_break(const WrappedParagraph& paragraph, std::size_t start, std::size_t end) {
    const std::vector<RowBreak>& ranks = paragraph.ranks();
    for (const RowBreak rank : {RowBreak::Allowed, RowBreak::Joint, RowBreak::Cut, RowBreak::Forced}) {
        for (const bool keep_quotes : {true, false}) {
            for (std::size_t b = end; b > start; --b) {
                if (ranks[b] >= rank && !(keep_quotes && paragraph.splits_quote(start, b))) return b;
            }
        }
    }
    return end;
}

}  // namespace

int _display_width(const QString& text) {
    int width = 0;
    for (char32_t c : text.toUcs4()) width += char_width(c);
    return width;
}

double _text_width_points(const QString& text, double size_points, bool bold) {
    return pptx_text_width_points(text, size_points, bold);
}

namespace {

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
        const WrappedParagraph paragraph(line);
        const std::u32string& chars = paragraph.chars();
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
                cut = may_hang(paragraph, pos, end) && meter.fits_box(chars[end]) ? end + 1
                                                                                  : allowed_break(paragraph, pos, end);
                const int tail = paragraph.content_from(cut);
                if (tail > 0 && tail <= 2 && !paragraph.latin_from(cut)) {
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
                        while (earlier > pos + 1 && paragraph.content_from(earlier) < 4) --earlier;
                        earlier = allowed_break(paragraph, pos, earlier);
                        if (earlier > pos && earlier < cut) cut = earlier;
                    }
                }
            }
            std::size_t next = cut;
            while (next < chars.size() && is_space(chars[next])) ++next;
            if (next > cut && next > end && next < chars.size()) {
                // The blanks the break falls on do not fit the row, and an office suite would set
                // them on a row of their own after it: the row ends at an earlier place.
                std::size_t blanks = cut;
                while (blanks > pos && is_space(chars[blanks - 1])) --blanks;
                const std::size_t earlier = blanks > pos + 1 ? allowed_break(paragraph, pos, blanks - 1) : blanks;
                if (earlier > pos && earlier < blanks && paragraph.ranks()[earlier] != RowBreak::Never) {
                    cut = next = earlier;
                    while (next < chars.size() && is_space(chars[next])) ++next;
                }
            }
            const bool kept = keep_break_blanks && next < chars.size();
            const QString row = lead + QString::fromStdU32String(chars.substr(pos, (kept ? next : cut) - pos));
            out << (kept ? row : rstrip(row));
            pos = next;
        }
    }
    return out;
}

}  // namespace

QStringList _wrap_display_text(const QString& text, int maximum, const std::optional<AnalysisPptxTextBox>& box) {
    return wrap_rows(text, maximum, box, false);
}

QStringList _wrap_lines(const QStringList& lines, int maximum, const std::optional<AnalysisPptxTextBox>& box) {
    QStringList rows;
    for (const QString& line : lines) rows += _wrap_display_text(line, maximum, box);
    return rows;
}

QStringList _wrap_joinable_rows(const QStringList& lines, int maximum, const std::optional<AnalysisPptxTextBox>& box) {
    QStringList rows;
    for (const QString& line : lines) rows += wrap_rows(line, maximum, box, true);
    return rows;
}

QString _join_rows(const QStringList& rows) {
    // The rows kept the blanks their breaks fell on: only a continued row's indent goes, and
    // nothing is put in, so that a file name or a number reads as it was written.
    QString out = rows.isEmpty() ? QString() : rows.front();
    for (qsizetype i = 1; i < rows.size(); ++i) {
        qsizetype start = 0;
        while (start < rows[i].size() && rows[i][start].isSpace()) ++start;
        out += QStringView(rows[i]).mid(start);
    }
    return rstrip(out);
}

// ---- de-duplication ------------------------------------------------------------------------------

QString _content_key(const QString& line) {
    QString text = collapse_whitespace(line);
    for (const QString& marker : {QStringLiteral("•"), QStringLiteral("·"), QStringLiteral("-")}) {
        if (text.startsWith(marker)) {
            text = python_strip(text.mid(marker.size()));
            break;
        }
    }
    // One label at most, longest first, so that 开发建议 wins over a shorter label it contains.
    for (const QRegularExpression& pattern : label_patterns()) {
        const QRegularExpressionMatch match = pattern.match(text);
        if (match.hasMatch()) {
            text = text.mid(match.capturedLength());
            break;
        }
    }
    return case_fold(python_strip(text));
}

QSet<QString> _content_keys_from_fields(const AnalysisReportView& report, const QStringList& names) {
    QSet<QString> keys;
    for (const QString& name : names) {
        for (const Json& element : _sequence(_field(report, {name}))) {
            const QString text = _scalar_text(element);
            const QStringList lines = text.isEmpty() ? _flatten_value(element) : QStringList{text};
            for (const QString& line : lines) {
                const QString key = _content_key(line);
                if (!key.isEmpty()) keys.insert(key);
            }
        }
    }
    return keys;
}

std::pair<std::vector<AnalysisPptxTextBlock>, QSet<QString>> _deduplicate_blocks(
    const std::vector<AnalysisPptxTextBlock>& blocks, const QSet<QString>& seen, const QSet<QString>& excluded) {
    QSet<QString> keys = seen;
    std::vector<AnalysisPptxTextBlock> out;
    for (const AnalysisPptxTextBlock& block : blocks) {
        QStringList lines;
        for (const QString& line : block.lines) {
            const QString key = _content_key(line);
            if (key.isEmpty() || excluded.contains(key) || keys.contains(key)) continue;
            keys.insert(key);
            lines << line;
        }
        if (!lines.isEmpty()) out.push_back({block.title, lines, block.role});
    }
    return {out, keys};
}

// ---- splitting, heights and packing --------------------------------------------------------------

std::vector<AnalysisPptxTextBlock> _split_block(const AnalysisPptxTextBlock& block, int maximum_rows, int maximum_width,
                                                const std::optional<AnalysisPptxTextBox>& box) {
    // The rows keep their break blanks: a block of many rows is set again in two narrower columns
    // from its statements put back together.
    const QStringList rows = _wrap_joinable_rows(block.lines, maximum_width, box);
    if (rows.isEmpty()) return {};
    const int per_chunk = std::max(1, maximum_rows);
    const int chunks = std::max<int>(1, static_cast<int>((rows.size() + per_chunk - 1) / per_chunk));
    const int q = static_cast<int>(rows.size()) / chunks, r = static_cast<int>(rows.size()) % chunks;
    std::vector<int> ends;
    for (int i = 0, end = 0; i < chunks; ++i) ends.push_back(end += q + (i < r ? 1 : 0));
    // A chunk ends where a statement ends where that keeps every chunk within the rows allowed:
    // a statement cut between two slides reads as two fragments.
    const auto continues = [&](int row) { return row < rows.size() && rows[row].startsWith(QStringLiteral("  ")); };
    for (int i = 0; i + 1 < chunks; ++i) {
        const int previous = i == 0 ? 0 : ends[static_cast<std::size_t>(i) - 1];
        const int next = ends[static_cast<std::size_t>(i) + 1];
        int& end = ends[static_cast<std::size_t>(i)];
        int earlier = end, later = end;
        while (earlier > previous + 1 && continues(earlier)) --earlier;
        while (later < next - 1 && continues(later)) ++later;
        if (!continues(earlier) && next - earlier <= per_chunk) {
            end = earlier;
        } else if (!continues(later) && later - previous <= per_chunk) {
            end = later;
        }
    }
    std::vector<AnalysisPptxTextBlock> out;
    int start = 0;
    for (int i = 0; i < chunks; ++i) {
        const int end = ends[static_cast<std::size_t>(i)];
        out.push_back(
            {i == 0 ? block.title : block.title + QStringLiteral("（续）"), rows.mid(start, end - start), block.role});
        start = end;
    }
    return out;
}

QStringList _columnized_block_lines(const AnalysisPptxTextBlock& block) {
    // A packed block holds rows; a row indented by two blanks continues the bulleted row before
    // it. Rejoined first, each statement is wrapped once for the narrower column.
    QList<QStringList> statements;
    for (const QString& line : block.lines) {
        if (line.startsWith(QStringLiteral("  ")) && !statements.isEmpty()) {
            statements.last() << line;
        } else {
            statements.append({line});
        }
    }
    QStringList joined;
    for (const QStringList& rows : statements) joined << _join_rows(rows);
    return _wrap_joinable_rows(joined, 50, BLOCK_COLUMN_BOX);
}

qsizetype _column_split(const QStringList& rows) {
    const qsizetype half = (rows.size() + 1) / 2;
    for (qsizetype distance = 0; distance <= COLUMN_BALANCE_ROWS; ++distance) {
        for (const qsizetype k : {half + distance, half - distance}) {
            if (k > 0 && k < rows.size() && !rows[k].startsWith(QStringLiteral("  "))) return k;
        }
    }
    return half;
}

namespace {

// The height a block needs on its card: the body's top offset, its rows as an office suite sets
// them, and the room kept below them.
double needed_height(const AnalysisPptxTextBlock& block, bool compact) {
    const qsizetype n = block.lines.size();
    const double top = compact ? COMPACT_BLOCK_BODY_TOP_INCHES : BLOCK_BODY_TOP_INCHES;
    const double bottom = compact ? COMPACT_BLOCK_BODY_BOTTOM_INCHES : BLOCK_BODY_BOTTOM_INCHES;
    if (n > 14) {
        const QStringList rows = _columnized_block_lines(block);
        const qsizetype first = _column_split(rows);
        const double c = static_cast<double>(std::max(first, rows.size() - first));
        return std::max(compact ? 0.9 : 0.96, top + c * BLOCK_COLUMN_ROW_INCHES + bottom);
    }
    const double row = compact ? COMPACT_BLOCK_ROW_INCHES : BLOCK_ROW_INCHES;
    return std::max(compact ? 0.62 : 0.9, top + static_cast<double>(n) * row + bottom);
}

double height_cap(const AnalysisPptxTextBlock& block, bool compact) {
    return compact && block.lines.size() <= 14 ? 5.35 : 5.45;
}

}  // namespace

double _block_height(const AnalysisPptxTextBlock& block, bool compact) {
    return std::min(height_cap(block, compact), needed_height(block, compact));
}

std::vector<AnalysisPptxSlideSpec> _pack_text_slides(const QString& title,
                                                     const std::vector<AnalysisPptxTextBlock>& blocks, bool compact,
                                                     std::optional<int> maximum_rows) {
    const int rows = maximum_rows.value_or(compact ? 24 : 27);
    const int width = compact ? 112 : 104;
    const double gap = compact ? 0.04 : 0.12;

    std::vector<AnalysisPptxTextBlock> pieces;
    for (const auto& block : blocks) {
        for (auto& piece : _split_block(block, rows, width, compact ? COMPACT_BLOCK_BODY_BOX : BLOCK_BODY_BOX)) {
            pieces.push_back(std::move(piece));
        }
    }

    std::vector<std::vector<AnalysisPptxTextBlock>> slides;
    std::vector<AnalysisPptxTextBlock> current;
    double used = 0.0;
    for (auto& piece : pieces) {
        const double h = _block_height(piece, compact);
        if (!current.empty() && used + gap + h > SLIDE_TEXT_HEIGHT_INCHES) {
            slides.push_back(std::move(current));
            current.clear();
            used = 0.0;
        }
        used += current.empty() ? h : gap + h;
        current.push_back(std::move(piece));
    }
    if (!current.empty()) slides.push_back(std::move(current));

    // A lone block on the last slide reads as an afterthought: pull the previous slide's last
    // block over when both fit.
    if (slides.size() >= 2) {
        auto& last = slides.back();
        auto& before = slides[slides.size() - 2];
        if (last.size() == 1 && before.size() >= 2) {
            const double moved = _block_height(before.back(), compact);
            if (moved + _block_height(last.front(), compact) + gap <= SLIDE_TEXT_HEIGHT_INCHES) {
                last.insert(last.begin(), std::move(before.back()));
                before.pop_back();
            }
        }
    }

    std::vector<AnalysisPptxSlideSpec> out;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        AnalysisPptxSlideSpec plan;
        plan.kind = compact ? QStringLiteral("compact_content") : QStringLiteral("content");
        plan.title = i == 0 ? title : title + QStringLiteral("（续）");
        plan.blocks = std::move(slides[i]);
        out.push_back(std::move(plan));
    }
    return out;
}

}  // namespace qimu
