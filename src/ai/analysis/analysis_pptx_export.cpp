/*
 * Turns an analysis report into an editable PowerPoint deck of shapes, text boxes and pictures,
 * and proposes a file name for it. The exporter plans the slides on construction, build() draws
 * the plan once into a Presentation, and export_to() saves that and returns the counts and
 * warnings. Drawing chooses a routine by the slide's kind and places its elements in inches,
 * adding to counters and warnings that live in the exporter, so build() must reset them before it
 * draws. Text is wrapped with the same box widths and sizes it is drawn with, and the two must be
 * changed together. The cover goes further: it measures and places its texts, and shortens them if
 * need be, before drawing them.
 */
#include "ai/analysis/analysis_pptx_export.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {

using namespace pptx;

namespace {

// element_name() puts this before a role, so the role "SlideTitle" names its shape
// "QimuAnalysis_SlideTitle".
const QString ELEMENT_PREFIX = QStringLiteral("QimuAnalysis_");

// Leading "#" removed; anything but six hex digits is drawn black rather than refused, so that a
// bad theme value cannot stop an export.
QString draw_color(const QString& value) {
    // Static, so the pattern is compiled once and not for each shape drawn.
    static const QRegularExpression six_hex(QStringLiteral("^[0-9A-Fa-f]{6}$"));
    QString text = value;
    while (text.startsWith(u'#')) text.remove(0, 1);
    // "#f7e7e2" becomes "F7E7E2", while the short form "#fff" has only three digits and comes out
    // as "000000".
    return six_hex.match(text).hasMatch() ? text.toUpper() : QStringLiteral("000000");
}

// The drawing code reckons in inches throughout; rectangles become EMU only here. Half an inch is
// 457200 EMU.
EmuRect emu_rect(double left, double top, double width, double height) {
    return {inches_to_emu(left), inches_to_emu(top), inches_to_emu(width), inches_to_emu(height)};
}

// Pads to at least two digits and never cuts: 7 gives "07" and 123 stays "123".
QString two_digits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A folder or a path that leads nowhere counts as no picture. The case layouts use this to choose
// between a picture card and a text card.
bool existing_file(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// A text case's lines in three columns, as even as whole statements allow; a statement runs on into
// the next column only where whole ones would overfill a column.
std::vector<QStringList> three_columns(const std::vector<QStringList>& statements) {
    QStringList rows;
    // These running totals are the only places where a column may end without splitting a
    // statement. Statements of 2, 3 and 1 rows give 2, 5 and 6.
    std::vector<qsizetype> ends;  // row count after each statement
    for (const QStringList& statement : statements) {
        rows += statement;
        ends.push_back(rows.size());
    }
    // A third of the rows, rounded up: 10 rows give 4. The minimum of 1 covers an empty list,
    // where the division gives 0.
    const qsizetype even = std::max<qsizetype>(1, (rows.size() + 2) / 3);
    const std::size_t n = statements.size();
    qsizetype best = -1;
    std::pair<qsizetype, qsizetype> cut{0, 0};
    // Columns end after statement i and after statement j (i ≤ j); the fullest column decides, and
    // on a tie the earlier columns take more, as a reader fills them.
    for (std::size_t i = 0; i <= n; ++i) {
        for (std::size_t j = i; j <= n; ++j) {
            // i and j count whole statements, so 0 stands for a cut before the first one and
            // leaves the columns up to it empty.
            const qsizetype a = i == 0 ? 0 : ends[i - 1];
            const qsizetype b = j == 0 ? 0 : ends[j - 1];
            // The heights of the three columns. With the totals 2, 5 and 6, cutting at 2 and 5
            // gives 2, 3 and 1 rows, so the fullest has 3; no other pair of cuts does better.
            const qsizetype fullest = std::max({a, b - a, rows.size() - b});
            // Later pairs have the larger i, so accepting equals is what lets the earlier columns
            // fill first. Two one-row statements end up as 1, 1 and 0 rows, although 0, 1 and 1 is
            // tried earlier and is just as low.
            if (best < 0 || fullest <= best) {
                best = fullest;
                cut = {a, b};
            }
        }
    }
    // Whole statements are given up only if the best cut exceeds both the even share and
    // TEXT_CASE_COLUMN_ROWS. A single statement of 30 rows, if that is over the limit, is cut at
    // 10 and 20.
    if (best > std::max<qsizetype>(even, TEXT_CASE_COLUMN_ROWS)) cut = {even, std::min(rows.size(), 2 * even)};
    // Returns three lists in every case, some of them possibly empty; case_groups() reads entries
    // 0, 1 and 2 without checking the size.
    return {rows.mid(0, cut.first), rows.mid(cut.first, cut.second - cut.first), rows.mid(cut.second)};
}

// A cover text as it is set: its rows, their size and the height of the box that holds them, at
// least the height it is drawn for.
struct CoverFit {
    QString text;
    // Kept so that drop_last_row() can test a shortened row at the width, size and weight the text
    // was wrapped with.
    AnalysisPptxTextBox box;  // at the size set
    QStringList rows;         // a blank a row ends at stays on it, so that the rows read as written
    double size = 0;
    // In inches, as are the box widths; size is in points.
    double height = 0;
    // drop_last_row() does not let the height fall below this, so a text that loses rows still
    // keeps the room it was designed for.
    double least_height = 0;
    qsizetype left_out = 0;  // characters of the text that the cover had no room for
};

// Must equal the default line_spacing of TextStyle: cover() draws its texts without naming a
// spacing, so a difference would make the measured heights wrong.
constexpr double COVER_LINE_SPACING = 1.04;

// The column limit is set far beyond the length of a real text, which leaves the width of the box
// to decide where a row ends.
QStringList cover_rows(const QString& text, const AnalysisPptxTextBox& box) {
    return _wrap_joinable_rows({text}, std::numeric_limits<int>::max() / 4, box);
}

// `box` gives the width and the largest size; sizes fall by half points to `smallest` until the
// rows fit `height` at the text boxes' line spacing; at the floor the box grows to hold them.
CoverFit fit_cover_text(const QString& text, const AnalysisPptxTextBox& box, double height, double smallest) {
    CoverFit fit;
    fit.text = text;
    fit.least_height = height;
    // The small tolerance keeps the floor size itself in the loop if a fraction is inexact. A
    // floor between two steps is not reached: from 10.5 down to 7.75 the last size tried is 8, as
    // 7.5 lies below it. `smallest` must not exceed the box's size, or the loop never runs and the
    // fit has no rows.
    for (double size = box.size_points; size >= smallest - 1e-9; size -= 0.5) {
        fit.size = size;
        fit.box = AnalysisPptxTextBox{box.width_inches, size, box.bold};
        fit.rows = cover_rows(text, fit.box);
        fit.height = static_cast<double>(fit.rows.size()) * pptx_row_inches(size, COVER_LINE_SPACING);
        // The first size that fits is the largest one. If none fits, the loop runs out and the
        // rows and size of the last attempt stay in place.
        if (fit.height <= height) break;
    }
    // Short texts keep the full box height, and a text too long at the floor size keeps its larger
    // measured height.
    fit.height = std::max(fit.height, height);
    return fit;
}

// QChar holds 16 bits, so a larger code point must not be narrowed into one; Unicode has no white
// space above that range.
bool is_blank(char32_t c) { return c < 0x10000 && QChar(static_cast<char16_t>(c)).isSpace(); }

// The code points of `text` after the last one `rows` show: blanks, and the bullet a row puts in
// place of a leading "-" or "·", are the wrapper's, not the text's.
qsizetype characters_after(const QString& text, const QStringList& rows) {
    // UTF-32 gives one element per code point, so an emoji counts as one character where QString
    // would hold two units.
    const std::u32string value = text.toStdU32String();
    std::size_t shown = 0;  // past the last character of the value that the rows show
    for (const QString& row : rows) {
        for (const char32_t c : row.toStdU32String()) {
            if (is_blank(c)) continue;
            std::size_t at = shown;
            // Searches forward from the last match and passes over whatever the wrapper left out.
            // For the text "- ab cd" and the row "• ab", the bullet matches "-", then "a" and "b"
            // match, and 3 characters remain, the blank included.
            while (at < value.size() && !(value[at] == c || (c == U'•' && (value[at] == U'-' || value[at] == U'·'))))
                ++at;
            // A row character that the text does not hold ends the count at the last character
            // matched so far.
            if (at == value.size()) return static_cast<qsizetype>(value.size() - shown);
            shown = at + 1;
        }
    }
    return static_cast<qsizetype>(value.size() - shown);
}

// Gives up the last row of a cover text: the row before it ends in "…" in place of as many of its
// last characters as "…" needs to keep the row's width. The count of what is left out is that of
// the text's characters after the last one shown.
void drop_last_row(CoverFit& fit) {
    // Needs at least two rows, since the new last row is read straight away; cover() offers only
    // such texts. On a repeated call the row removed here is the one carrying the earlier "…", so
    // no "…" is left in the middle of the text.
    fit.rows.removeLast();
    std::u32string last = fit.rows.last().toStdU32String();
    while (!last.empty() && is_blank(last.back())) last.pop_back();
    // Takes away at least one character before the first test, and goes on until the row and its
    // "…" wrap to a single row. If the row runs empty, "…" stands alone.
    do {
        if (!last.empty()) last.pop_back();
    } while (!last.empty() && cover_rows(QString::fromStdU32String(last + U'…'), fit.box).size() > 1);
    fit.rows.last() = QString::fromStdU32String(last);
    // Has to come before the "…" is added: if the text itself held a "…" further on, the added one
    // would match it and the count would come out too low.
    fit.left_out = characters_after(fit.text, fit.rows);
    fit.rows.last() += u'…';
    fit.height = std::max(fit.least_height,
                          static_cast<double>(fit.rows.size()) * pptx_row_inches(fit.size, COVER_LINE_SPACING));
}

// The cover's texts end above this, clear of the slide's lower edge.
constexpr double COVER_FOOT_INCHES = 7.2;
// Long cover texts get smaller in this many steps before the cover gives up rows; the smallest
// steps set values and the subtitle at 7 pt, the deck's smallest body text.
constexpr int COVER_SHRINK_STEPS = 5;

// The cover's texts and where they sit: the title, subtitle, pairs and disclaimer stack downwards,
// the pairs in two columns.
struct CoverLayout {
    CoverFit title;
    std::optional<CoverFit> subtitle;
    // One label and value per metadata entry, in the same order; name_left_out() relies on the
    // shared index.
    std::vector<std::pair<CoverFit, CoverFit>> pairs;
    std::optional<CoverFit> disclaimer;

    double subtitle_top = 0;
    // Filled by place() with one entry per pair, under the same index.
    std::vector<std::pair<double, double>> pair_places;  // left, top
    double disclaimer_top = 0;
    double bottom = 0;

    // Each pair takes the height its rows measure. The first column takes the pairs that end above
    // its foot (five one-row pairs) and the second the rest; where the second would then run past
    // the foot, the pairs part where the taller column ends highest. The disclaimer follows below.
    void place() {
        // 1.42 is the top at which cover() draws the title, so change both together. With a title
        // of 1.35 and a subtitle of 0.48, the subtitle starts at 2.91 and ends at 3.39.
        double below = 1.42 + title.height;
        if (subtitle) {
            subtitle_top = below + 0.14;
            below = subtitle_top + subtitle->height;
        }
        // Five one-row pairs of 0.3 with four gaps of 0.13 end at 3.72 + 1.5 + 0.52 = 5.74, above
        // this foot; a sixth would end at 6.17.
        constexpr double column_foot = 5.95;
        constexpr double pair_gap = 0.13;
        // The pairs normally start at 3.72 and move down only if the title or subtitle has grown:
        // a stack ending at 3.39 asks for just 3.63.
        const double first_row = std::max(3.72, below + 0.24);
        std::vector<double> heights;
        // Label and value stand side by side, so the taller of the two decides where the next pair
        // may start.
        for (const auto& [label, value] : pairs) heights.push_back(std::max(label.height, value.height));
        // The bottom edge of the pairs from `from` up to but not including `to`, stacked in one
        // column. An empty range gives first_row.
        const auto column_bottom = [&heights, first_row](std::size_t from, std::size_t to) {
            double y = first_row;
            for (std::size_t i = from; i < to; ++i) y += heights[i] + (i > from ? pair_gap : 0);
            return y;
        };
        const std::size_t count = pairs.size();
        // Starts at 1 so that the first pair stays in the left column even if it alone passes the
        // foot; with no pairs at all it is 0.
        std::size_t split = std::min<std::size_t>(1, count);
        while (split < count && column_bottom(0, split + 1) <= column_foot) ++split;
        // Twelve one-row pairs would first part as 5 and 7, and the 7 would end at 6.60. The
        // search then settles on 6 and 6, both ending at 6.17.
        if (column_bottom(split, count) > column_foot) {
            const auto taller = [&column_bottom, count](std::size_t k) {
                return std::max(column_bottom(0, k), column_bottom(k, count));
            };
            for (std::size_t k = 1; k <= count; ++k) {
                // Equal heights do not move the split, so the result stays put among splits that
                // are equally good.
                if (taller(k) < taller(split)) split = k;
            }
        }
        // place() runs again after each row that is given up, so the earlier places must go first.
        pair_places.clear();
        bottom = count > 0 ? first_row : below;
        for (std::size_t i = 0, column_start = 0; i < count; ++i) {
            // From here on the height is reckoned from the first pair of the right column, which
            // brings y back up to first_row.
            if (i == split) column_start = split;
            const double y = column_bottom(column_start, i) + (i > column_start ? pair_gap : 0);
            // A left value ends at 1.18 + 1.18 + 4.45 = 6.81, just short of the right column at
            // 6.85. The label offset and value width in cover() have to keep to this.
            pair_places.emplace_back(i < split ? 1.18 : 6.85, y);
            bottom = std::max(bottom, y + heights[i]);
        }
        if (disclaimer) {
            // Below the pairs, where they run past their columns.
            disclaimer_top = std::max(6.23, bottom + 0.28);
            // The 0.29 is the card's padding around the text, as cover() draws it. In its usual
            // place a one-row disclaimer ends at 6.23 + 0.31 + 0.29 = 6.83.
            bottom = disclaimer_top + disclaimer->height + 0.29;
        }
    }

    // Every text, to find the tallest when rows must go.
    std::vector<CoverFit*> texts() {
        // The pointers lead into this layout, so rows dropped through them change it directly.
        // They hold only until the layout is assigned anew or its pairs are resized.
        std::vector<CoverFit*> out{&title};
        if (subtitle) out.push_back(&*subtitle);
        for (auto& [label, value] : pairs) out.insert(out.end(), {&label, &value});
        if (disclaimer) out.push_back(&*disclaimer);
        return out;
    }
};

// The soft fill of a card and the stronger colour of its side bar and title.
struct RoleColors {
    QString fill;
    QString accent;
};

// The fills for known roles are fixed and only the accents follow the theme. A role not listed
// gets the theme's surface and accent.
RoleColors role_colors(const QString& role, const AnalysisPptxTheme& theme) {
    if (role == QLatin1String("risk") || role == QLatin1String("disclaimer")) return {"#F7E7E2", theme.warning};
    if (role == QLatin1String("summary") || role == QLatin1String("recommendation")) return {"#F7E9DF", theme.accent};
    if (role == QLatin1String("evidence") || role == QLatin1String("validation")) return {"#EAF0E8", theme.olive};
    return {theme.surface, theme.accent};
}

// Picked by position with i % 4 and not by the content of the cell, so the list must keep at least
// four entries.
const QStringList MATRIX_FILLS = {QStringLiteral("#E7EFE3"), QStringLiteral("#F5E9DC"), QStringLiteral("#EEE6DC"),
                                  QStringLiteral("#F5E1DE")};

}  // namespace

// An empty result does not mean failure: it tells picture() to hand the file itself to the shared
// function. Data comes back only for a picture that has to be converted or turned first, for
// example a JPEG stored with orientation 6.
std::optional<AnalysisPptxPictureData> _upright_picture_copy(const QString& path) {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    ImageInfo info;
    try {
        info = probe_image(path);
    } catch (const ImageCodecError&) {
        // The shared picture function reports an unreadable image in its own words.
        return std::nullopt;
    }
    // Formats that go into the deck as they are; a recognised format outside this list is
    // converted by upright_picture().
    const bool embeddable = info.format == ImageFormat::Png || info.format == ImageFormat::Jpeg ||
                            info.format == ImageFormat::Gif || info.format == ImageFormat::Bmp ||
                            info.format == ImageFormat::Tiff;
    // Orientation 1 means the pixels are already upright. An unknown format is left to the shared
    // function as well, so that it does the reporting.
    if ((embeddable && info.orientation == 1) || info.format == ImageFormat::Unknown) return std::nullopt;
    try {
        const UprightPicture copy = upright_picture(path);
        return AnalysisPptxPictureData{copy.data, copy.size};
    } catch (const ImageCodecError&) {
        // There is no way back to the original file here, because it is known to need conversion
        // or turning. The message names the file without its folder.
        throw EditablePptxExportError(QStringLiteral("图片无法写入 PPTX：") + QFileInfo(path).fileName());
    }
}

// ---- drawing -------------------------------------------------------------------------------------

struct TextStyle {
    // Callers use designated initialisers, which must follow the order of these members, so moving
    // a field breaks the calls. A call names only what differs from these defaults.
    double size = 10;
    bool bold = false;
    QString color;  // empty: ink
    Alignment alignment = Alignment::Left;
    TextAnchor anchor = TextAnchor::Top;
    double line_spacing = 1.04;
};

// Draws one deck on behalf of build(). As a nested class it reaches the exporter's private
// counters and warnings, and it holds references only, so it must not outlive the exporter or the
// presentation.
class AnalysisReportPptxExporter::Drawing {
public:
    Drawing(AnalysisReportPptxExporter& owner, Presentation& presentation)
        : o_(owner), t_(owner.theme_), presentation_(presentation) {}

    // Adds one slide for one planned entry. `page` counts from 1, and page 3 of 12 is labelled "03
    // / 12".
    void draw(const AnalysisPptxSlideSpec& planned, int page, int total) {
        Slide& slide = presentation_.add_slide();
        slide.set_background(draw_color(t_.background));
        const QString number = two_digits(page) + QStringLiteral(" / ") + two_digits(total);
        if (planned.kind == QLatin1String("cover")) {
            cover(slide, planned, number);
            // The cover sets its own title and page number, so it leaves before the shared header
            // and footer are drawn.
            return;
        }
        text(slide, 0.62, 0.32, 10.9, 0.45, planned.title, {.size = 22, .bold = true}, "SlideTitle");
        box(slide, 0.62, 0.87, 12.08, 0.018, t_.line, std::nullopt, true, "HeaderLine");
        box(slide, 0.62, 7.04, 12.08, 0.015, t_.line, std::nullopt, true, "FooterLine");
        text(slide, 0.64, 7.1, 8.8, 0.2, o_.report_name_, {.size = 8.5, .color = t_.muted}, "FooterReport");
        text(slide, 11.25, 7.1, 1.42, 0.2, number, {.size = 8.5, .color = t_.muted, .alignment = Alignment::Right},
             "FooterPage");

        const QString& kind = planned.kind;
        if (kind == QLatin1String("compact_content_cases")) {
            compact_content_cases(slide, planned);
        } else if (kind == QLatin1String("cases")) {
            // The body area runs from 1.08 to 1.08 + 5.78 = 6.86 and so ends above the footer line
            // at 7.04. Several routines below count on this lower edge.
            image_cases(slide, planned.cases, 1.08, 5.78);
        } else if (kind == QLatin1String("text_cases")) {
            text_cases(slide, planned.cases, 1.08, 5.78);
        } else if (kind == QLatin1String("palette")) {
            palette(slide, planned);
        } else if (kind == QLatin1String("matrix")) {
            matrix(slide, planned);
        } else if (kind == QLatin1String("palette_matrix")) {
            palette_matrix(slide, planned);
        } else if (kind == QLatin1String("scores")) {
            scores(slide, planned);
        } else if (kind == QLatin1String("sources")) {
            sources(slide, planned);
        } else {
            // A kind not named above is drawn as plain content blocks; only "compact_content" gets
            // the tighter spacing.
            content(slide, planned.blocks, 1.08, 5.78, kind == QLatin1String("compact_content"));
        }
    }

private:
    QString element_name(const QString& role) const { return role.isEmpty() ? QString() : ELEMENT_PREFIX + role; }

    // Draws a rectangle, rounded unless `square` is set. Shapes stack in the order they are added,
    // so a card has to be drawn before the bar and texts lying on it.
    Shape box(Slide& slide, double left, double top, double width, double height, const QString& fill,
              const std::optional<QString>& outline, bool square, const QString& role = {}) {
        Shape shape = slide.add_shape(square ? ShapeGeometry::Rect : ShapeGeometry::RoundRect,
                                      emu_rect(left, top, width, height));
        // 8 % of the shorter side: soft corners that stay small on wide cards.
        if (!square) shape.set_adjust_value(QStringLiteral("adj"), 8000);
        shape.set_fill(draw_color(fill));
        if (outline) {
            shape.set_line(draw_color(*outline), points_to_emu(0.8));
        } else {
            // Switched off explicitly, because a shape without line settings can take its outline
            // from the theme's style.
            shape.set_no_line();
        }
        // Cutting by code points keeps a character made of two UTF-16 units whole. A shape without
        // a role keeps the name the library gave it.
        if (!role.isEmpty()) shape.set_name(cut_code_points(element_name(role), 250));
        // Counted in the exporter, as the totals are returned with the export result.
        ++o_.shapes_;
        return shape;
    }

    // Draws one text box and returns its first run, which sources() needs for its hyperlink.
    // Splitting an empty value still gives one empty line, so there is always a run to return and
    // an empty text still leaves a box on the slide.
    Run text(Slide& slide, double left, double top, double width, double height, const QString& value,
             const TextStyle& style, const QString& role = {}) {
        Shape shape = slide.add_text_box(emu_rect(left, top, width, height));
        TextFrame frame = shape.text_frame();
        frame.set_word_wrap(true);
        // Automatic fitting would let the office program change sizes that were settled by
        // measuring.
        frame.set_auto_fit(AutoFit::None);
        // With no inner margins the text has the full width of the box, which is the width its
        // rows were wrapped for.
        frame.set_margins(0, 0, 0, 0);
        frame.set_anchor(style.anchor);
        Paragraph paragraph = frame.paragraph(0);
        paragraph.set_alignment(style.alignment);
        paragraph.set_space_before_points(0);
        paragraph.set_space_after_points(0);
        paragraph.set_line_spacing(std::max(0.8, style.line_spacing));
        // Planned lines are separated by breaks, which every office suite honours; a line feed
        // inside a run is left to each reader's reading. The break carries the run's properties
        // so that its line keeps the text's height.
        const QStringList lines = value.split(u'\n');
        std::optional<Run> first;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0) paragraph.add_line_break().append(first->properties().clone());
            Run run = paragraph.add_run(lines[i]);
            apply_run_font(run, {.family = t_.font_family, .size_points = style.size, .bold = style.bold});
            run.set_color(draw_color(style.color.isEmpty() ? t_.ink : style.color));
            if (!first) first = run;
        }
        if (!role.isEmpty()) shape.set_name(cut_code_points(element_name(role), 250));
        ++o_.shapes_;
        ++o_.texts_;
        return *first;
    }

    // Places a picture inside `area`. A converted or turned copy goes in as data under the
    // original file name; any other file is read by the shared function.
    void picture(Slide& slide, const QString& path, const PptxBox& area, const QString& role) {
        if (const auto copy = _upright_picture_copy(path)) {
            // Scales the picture to fit wholly inside the area with its proportions kept, so one
            // side may stay shorter than the area.
            const PptxBox fitted = fit_contain_rect(copy->size.width(), copy->size.height(), area);
            const QString file_name = QFileInfo(path).fileName();
            try {
                Picture placed = slide.add_picture_data(
                    copy->data, emu_rect(fitted.left, fitted.top, fitted.width, fitted.height), file_name);
                placed.set_name(cut_code_points(element_name(role), 250));
            } catch (const Error&) {
                throw EditablePptxExportError(QStringLiteral("图片无法写入 PPTX：") + file_name);
            }
        } else {
            add_contained_picture(slide, path, area, element_name(role));
        }
        ++o_.shapes_;
        ++o_.pictures_;
    }

    // ---- kinds -------------------------------------------------------------------------------

    // The cover's texts are wrapped and sized as the body's are: each takes the largest size, down
    // to a floor, at which its rows fit its box; past the floor the box grows to hold every row and
    // what lies below it moves down. Where the stack then runs past the cover's foot, the floors of
    // the long texts come down step by step; where even that is not enough, the tallest texts give
    // up their last rows, and the export names each text it could not place whole.
    void cover(Slide& slide, const AnalysisPptxSlideSpec& planned, const QString& number) {
        box(slide, 0.66, 0.62, 0.16, 5.95, t_.accent, std::nullopt, true, "CoverAccent");
        // build() makes the same three-way choice for the deck's subject; a new kind of provider
        // needs a branch in both.
        const QString badge = _report_is_mock(o_.report_)      ? QStringLiteral("本地演示深度报告")
                              : _report_is_gateway(o_.report_) ? QStringLiteral("栖木商业 AI Gateway 分析报告")
                                                               : QStringLiteral("Gemini 真实分析报告");
        text(slide, 1.18, 0.82, 4.2, 0.36, badge, {.size = 12, .bold = true, .color = t_.accent}, "ProviderBadge");
        const QString disclaimer = _scalar_text(_field(o_.report_, _disclaimer_fields(o_.report_)));
        CoverLayout layout;
        // Each step lays out the whole cover afresh with lower floors: the title's falls from 18
        // to 14 points over the five steps. The floors of labels and disclaimer stay at 7.5. A
        // text that already fits at a larger size does not change, since the floor matters only to
        // texts that reach it.
        for (int step = 0; step < COVER_SHRINK_STEPS; ++step) {
            layout = CoverLayout{};
            layout.title = fit_cover_text(planned.title, {10.6, 30, true}, 1.35, 18 - 1.0 * step);
            if (!planned.subtitle.isEmpty())
                layout.subtitle = fit_cover_text(planned.subtitle, {10.4, 16, true}, 0.48, 10 - 0.75 * step);
            for (const auto& [label, value] : planned.metadata) {
                layout.pairs.emplace_back(fit_cover_text(label, {1.15, 9.5, true}, 0.3, 7.5),
                                          fit_cover_text(value, {4.45, 10.5, false}, 0.3, 8 - 0.25 * step));
            }
            if (!disclaimer.isEmpty()) layout.disclaimer = fit_cover_text(disclaimer, {10.5, 9.5, false}, 0.31, 7.5);
            layout.place();
            if (layout.bottom <= COVER_FOOT_INCHES) break;
        }
        // Each pass removes one row and places everything again. It ends when the stack fits or
        // when all texts are down to one row, so it cannot run forever.
        while (layout.bottom > COVER_FOOT_INCHES) {
            CoverFit* tallest = nullptr;
            for (CoverFit* fit : layout.texts()) {
                // Texts of one row are passed over, as drop_last_row() needs a row to fall back
                // on. Of two equally tall texts the one listed first gives way, which puts the
                // title before the pairs.
                if (fit->rows.size() > 1 && (!tallest || fit->height > tallest->height)) tallest = fit;
            }
            if (!tallest) break;
            drop_last_row(*tallest);
            layout.place();
        }
        // Must follow the loop above, when the counts of left-out characters are final.
        name_left_out(layout, planned);

        // Middle anchoring keeps a one-row title centred in its box of at least 1.35 inches.
        text(slide, 1.16, 1.42, 10.6, layout.title.height, layout.title.rows.join(u'\n'),
             {.size = layout.title.size, .bold = true, .anchor = TextAnchor::Middle}, "CoverTitle");
        if (const auto& subtitle = layout.subtitle) {
            text(slide, 1.18, layout.subtitle_top, 10.4, subtitle->height, subtitle->rows.join(u'\n'),
                 {.size = subtitle->size, .bold = true, .color = t_.accent}, "CoverSubtitle");
        }
        for (std::size_t i = 0; i < layout.pairs.size(); ++i) {
            const auto& [label_fit, value_fit] = layout.pairs[i];
            const auto [x, y] = layout.pair_places[i];
            // The widths 1.15 and 4.45 here are the ones the label and value were wrapped for. The
            // offset of 1.18 leaves 0.03 between the two.
            text(slide, x, y, 1.15, label_fit.height, label_fit.rows.join(u'\n'),
                 {.size = label_fit.size, .bold = true, .color = t_.muted});
            text(slide, x + 1.18, y, 4.45, value_fit.height, value_fit.rows.join(u'\n'), {.size = value_fit.size});
        }
        if (const auto& fit = layout.disclaimer) {
            // The card has to come before its text so that the text lies on top. Of the 0.29 added
            // to the height, 0.13 lies above the text and 0.16 below.
            box(slide, 1.16, layout.disclaimer_top, 10.95, fit->height + 0.29, t_.accent_soft, t_.line, false,
                "CoverDisclaimer");
            text(slide, 1.38, layout.disclaimer_top + 0.13, 10.5, fit->height, fit->rows.join(u'\n'),
                 {.size = fit->size}, "CoverDisclaimerText");
        }
        text(slide, 11.2, 0.6, 1.0, 0.24, number, {.size = 8.5, .color = t_.muted, .alignment = Alignment::Right});
    }

    // Each cover text that gave up rows, named by its field, with the characters it lost.
    void name_left_out(const CoverLayout& layout, const AnalysisPptxSlideSpec& planned) {
        const auto name = [this](const CoverFit& fit, const QString& field) {
            // Zero means the text was placed whole, so no warning is raised.
            if (fit.left_out == 0) return;
            o_.warnings_
                << QStringLiteral("封面放不下%1的全部文字，末尾 %2 字未放入封面。").arg(field).arg(fit.left_out);
        };
        name(layout.title, QStringLiteral("标题"));
        if (layout.subtitle) name(*layout.subtitle, QStringLiteral("副标题"));
        for (std::size_t i = 0; i < layout.pairs.size(); ++i) {
            const QString field = u'“' + planned.metadata[i].first + u'”';
            // A label and its value are reported separately, since either may have lost rows.
            name(layout.pairs[i].first, field + QStringLiteral("这一项名称"));
            name(layout.pairs[i].second, field);
        }
        if (layout.disclaimer) name(*layout.disclaimer, QStringLiteral("声明"));
    }

    // Stacks the blocks down the area as cards. Each starts from the height its text needs and
    // gets a share of what is left over.
    void content(Slide& slide, const std::vector<AnalysisPptxTextBlock>& blocks, double top, double height,
                 bool compact) {
        // Also protects the gap sum below: size() is unsigned, and 0 - 1 would wrap around to a
        // huge number.
        if (blocks.empty()) return;
        const double gap = compact ? 0.04 : 0.12;
        std::vector<double> heights;
        double used = gap * static_cast<double>(blocks.size() - 1);
        double weight = 0;
        for (const auto& block : blocks) {
            heights.push_back(_block_height(block, compact));
            used += heights.back();
            // A block without lines counts as one line, which keeps the weight above zero for the
            // division further down.
            weight += std::max<double>(1, static_cast<double>(block.lines.size()));
        }
        // Spare height goes to the blocks with most to say, so the blocks fill the area.
        const double spare = std::max(0.0, height - used);
        double y = top;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& block = blocks[i];
            // Two blocks of 1 and 3 lines needing 1 and 2 inches use 3.12 of 5.78 with the gap.
            // The spare 2.66 is shared 1 to 3, so they become 1.665 and 3.995 and end exactly at
            // the foot. With nothing to spare each keeps its measured height.
            const double h = heights[i] + spare * std::max<double>(1, static_cast<double>(block.lines.size())) / weight;
            const RoleColors colors = role_colors(block.role, t_);
            const QString n = QString::number(i);
            box(slide, CARD_LEFT_INCHES, y, CARD_WIDTH_INCHES, h, colors.fill, t_.line, false, "Block_" + n);
            box(slide, CARD_LEFT_INCHES, y, 0.075, h, colors.accent, std::nullopt, true, "BlockAccent_" + n);
            text(slide, CARD_TEXT_LEFT_INCHES, y + (compact ? 0.05 : 0.1), 11.48, compact ? 0.19 : 0.25, block.title,
                 {.size = compact ? 8.3 : 10.8, .bold = true, .color = colors.accent}, "BlockTitle_" + n);
            const double body_top = y + (compact ? COMPACT_BLOCK_BODY_TOP_INCHES : BLOCK_BODY_TOP_INCHES);
            const double body_height = compact ? h - COMPACT_BLOCK_BODY_TOP_INCHES - COMPACT_BLOCK_BODY_BOTTOM_INCHES
                                               : std::max(0.25, h - BLOCK_BODY_TOP_INCHES - BLOCK_BODY_BOTTOM_INCHES);
            // Up to 14 lines run across the full width; longer blocks are set in two columns.
            if (block.lines.size() <= 14) {
                const AnalysisPptxTextBox& body = compact ? COMPACT_BLOCK_BODY_BOX : BLOCK_BODY_BOX;
                text(slide, CARD_TEXT_LEFT_INCHES, body_top, body.width_inches, body_height, block.lines.join(u'\n'),
                     {.size = body.size_points, .line_spacing = compact ? 0.9 : 1.0}, "BlockBody_" + n);
            } else {
                // Wrapped again, because the block's own lines are as long as the full width
                // allows and a column is narrower.
                const QStringList rows = _columnized_block_lines(block);
                // The number of rows that go into the left column; the rest go to the right.
                const qsizetype first = _column_split(rows);
                const double column = BLOCK_COLUMN_BOX.width_inches;
                const TextStyle style{.size = BLOCK_COLUMN_BOX.size_points, .line_spacing = BLOCK_COLUMN_LINE_SPACING};
                text(slide, CARD_TEXT_LEFT_INCHES, body_top, column, body_height, rows.mid(0, first).join(u'\n'), style,
                     "BlockBody_" + n + "_Left");
                text(slide, CARD_TEXT_LEFT_INCHES + column + BLOCK_COLUMN_GAP_INCHES, body_top, column, body_height,
                     rows.mid(first).join(u'\n'), style, "BlockBody_" + n + "_Right");
            }
            y += h + gap;
        }
    }

    // Sets the cases out as cards in two columns. Cards with and without a picture can stand side
    // by side, since each case chooses its own body box.
    void image_cases(Slide& slide, const std::vector<AnalysisPptxCase>& cases, double top, double height) {
        // At least one, so that an empty list does not ask for the card height of zero rows.
        const int count = std::max<int>(1, static_cast<int>(cases.size()));
        // Rounded up, so three cases take two rows and leave the last place empty.
        const int rows = (count + 1) / 2;
        const double card_width = CASE_CARD_WIDTH_INCHES;
        const double card_height = image_case_card_height(rows, height);
        const double padding = CASE_PADDING_INCHES;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& item = cases[i];
            const QString n = QString::number(i);
            // Filled row by row: i % 2 is the column and i / 2 the row, so the fourth case (i = 3)
            // sits at the right of the second row.
            const double left = CARD_LEFT_INCHES + static_cast<double>(i % 2) * (card_width + CASE_COLUMN_GAP_INCHES);
            const double card_top = top + static_cast<double>(i / 2) * (card_height + CASE_ROW_GAP_INCHES);
            box(slide, left, card_top, card_width, card_height, t_.surface, t_.line, false, "CaseCard_" + n);
            const bool image = existing_file(item.image_path);
            const AnalysisPptxTextBox& body_box = image ? IMAGE_CASE_BODY_BOX : TEXT_CASE_BODY_BOX;
            if (image) {
                const PptxBox area{left + padding, card_top + 0.52, CASE_PICTURE_WIDTH_INCHES,
                                   std::max(0.82, card_height - 0.76)};
                picture(slide, item.image_path, area, "CaseImage_" + n);
            }
            // Measured from the card's right edge, so the body ends one padding inside the card
            // for either box width.
            const double text_left = left + card_width - padding - body_box.width_inches;
            text(slide, left + padding, card_top + 0.14, card_width - 2 * padding, 0.29, item.title,
                 {.size = 11, .bold = true}, "CaseTitle_" + n);
            QStringList body;
            if (!item.source_label.isEmpty()) body << item.source_label;
            // Without a picture the body box is a different one, and the column limit doubles from
            // 56 to 112. The source label above goes in unwrapped as a row of its own.
            body += _wrap_joinable_rows(item.lines, image ? 56 : 112, body_box);
            text(slide, text_left, card_top + CASE_BODY_TOP_INCHES, body_box.width_inches,
                 std::max(0.62, card_height - CASE_BODY_TOP_INCHES - CASE_BODY_BOTTOM_INCHES), body.join(u'\n'),
                 {.size = body_box.size_points, .color = t_.muted}, "CaseBody_" + n);
        }
    }

    struct CaseGroup {
        QString title;
        QString color;
        QStringList rows;  // as the group's body holds them
    };

    // Wraps each item separately with its own bullet, so an item that runs on does not merge with
    // the next. The box is the one the group bodies are drawn with.
    static QStringList group_rows(const QStringList& items) {
        QStringList rows;
        for (const QString& item : items)
            rows += _wrap_joinable_rows({QStringLiteral("• ") + item}, 50, CASE_GROUP_BODY_BOX);
        return rows;
    }

    // A case's own groups; without them its lines run through three columns, parted only where a
    // statement ends when the columns still hold them.
    std::vector<CaseGroup> case_groups(const AnalysisPptxCase& item) const {
        // One filled group is enough to choose the grouped form. The other groups are still
        // returned, and text_cases() skips the empty ones but keeps their columns free.
        if (!item.observed_signals.isEmpty() || !item.learnings.isEmpty() || !item.limitations.isEmpty()) {
            return {{QStringLiteral("观察信号"), t_.olive, group_rows(item.observed_signals)},
                    {QStringLiteral("可借鉴"), t_.accent, group_rows(item.learnings)},
                    {QStringLiteral("边界与待验证"), t_.warning, group_rows(item.limitations)}};
        }
        std::vector<QStringList> statements;
        for (const QString& line : item.lines) {
            // Wrapped one line at a time, so that three_columns() sees where each statement ends.
            // A line that yields no rows is left out.
            QStringList rows = group_rows({line});
            if (!rows.isEmpty()) statements.push_back(std::move(rows));
        }
        const std::vector<QStringList> parts = three_columns(statements);
        // Here the headings go by column, not by what the lines say.
        return {{QStringLiteral("案例内容"), t_.olive, parts[0]},
                {QStringLiteral("分析要点"), t_.accent, parts[1]},
                {QStringLiteral("边界与待验证"), t_.warning, parts[2]}};
    }

    // Used both for measuring in text_cases() and for drawing in continued_case(), so the height
    // of the card fits the rows set in it.
    static QStringList continued_rows(const AnalysisPptxCase& item) {
        return _wrap_joinable_rows(item.lines, CONTINUED_CASE_COLUMNS, CONTINUED_CASE_BODY_BOX);
    }

    // The rest of a case that ran past its card, under the case's own title: its statements read
    // on as on the card before, without group headings that would file them under another group.
    void continued_case(Slide& slide, const AnalysisPptxCase& item, double y, double h, const QString& n) {
        box(slide, CARD_LEFT_INCHES, y, CARD_WIDTH_INCHES, h, t_.surface, t_.line, false, "TextCaseCard_" + n);
        box(slide, CARD_LEFT_INCHES, y, 0.075, h, t_.accent, std::nullopt, true, "TextCaseAccent_" + n);
        text(slide, CARD_TEXT_LEFT_INCHES, y + 0.13, 11.56, 0.29, item.title, {.size = 11.2, .bold = true},
             "TextCaseTitle_" + n);
        text(slide, CARD_TEXT_LEFT_INCHES, y + CONTINUED_CASE_BODY_TOP_INCHES, CONTINUED_CASE_BODY_BOX.width_inches,
             std::max(0.2, h - CONTINUED_CASE_BODY_TOP_INCHES - CONTINUED_CASE_BODY_BOTTOM_INCHES),
             continued_rows(item).join(u'\n'),
             {.size = CONTINUED_CASE_BODY_BOX.size_points,
              .color = t_.muted,
              .line_spacing = CONTINUED_CASE_LINE_SPACING},
             "TextCaseBody_" + n);
    }

    // Works in two passes: the first measures all cards, the second draws them. The heights must
    // all be known before the stack can be shrunk or centred.
    void text_cases(Slide& slide, const std::vector<AnalysisPptxCase>& cases, double top, double height) {
        if (cases.empty()) return;
        std::vector<std::vector<CaseGroup>> groups;
        std::vector<double> heights;
        double sum = 0;
        for (const auto& item : cases) {
            if (item.continued) {
                // An empty entry keeps `groups` aligned with `cases`, as the drawing pass reads
                // both with the same index.
                groups.emplace_back();
                const auto rows = static_cast<double>(std::max<qsizetype>(1, continued_rows(item).size()));
                heights.push_back(CONTINUED_CASE_BODY_TOP_INCHES + rows * CONTINUED_CASE_ROW_INCHES +
                                  CONTINUED_CASE_BODY_BOTTOM_INCHES);
                sum += heights.back();
                continue;
            }
            groups.push_back(case_groups(item));
            qsizetype rows = 1;
            for (const auto& group : groups.back()) rows = std::max(rows, group.rows.size());
            // As tall as its fullest column is set, where that is more than the usual card.
            const double needed = CASE_GROUP_BODY_TOP_INCHES + static_cast<double>(rows) * CASE_GROUP_ROW_INCHES +
                                  CASE_GROUP_BODY_BOTTOM_INCHES;
            // The usual height is 1.02 plus 0.18 a row, held between 1.72 and 2.7: 3 rows give
            // 1.72, 6 give 2.10 and 12 give 2.7. What the rows really need wins if it is more.
            heights.push_back(std::max(needed, std::min(2.7, std::max(1.72, 1.02 + 0.18 * static_cast<double>(rows)))));
            sum += heights.back();
        }
        const double gaps = 0.18 * static_cast<double>(cases.size() - 1);
        if (sum + gaps > height) {
            // Only the cards shrink, not the gaps, and not below 72 % of their height. Three cards
            // adding up to 6.0 with 0.36 of gaps in an area of 5.78 are scaled by 5.42 / 6.0,
            // about 0.90.
            const double factor = std::max(0.72, (height - gaps) / sum);
            for (double& h : heights) h *= factor;
            // The sum has to follow the heights, or the centring below would use the old total.
            sum *= factor;
        }
        // Centres the stack in the area: a single card of 2.7 in the full body starts at 1.08 +
        // 1.54 = 2.62. A stack taller than the area starts at its top instead of above it.
        double y = std::max(top, top + (height - sum - gaps) / 2);
        const double column = CASE_GROUP_BODY_BOX.width_inches;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& item = cases[i];
            const double h = heights[i];
            const QString n = QString::number(i);
            if (item.continued) {
                continued_case(slide, item, y, h, n);
                y += h + 0.18;
                continue;
            }
            box(slide, CARD_LEFT_INCHES, y, CARD_WIDTH_INCHES, h, t_.surface, t_.line, false, "TextCaseCard_" + n);
            box(slide, CARD_LEFT_INCHES, y, 0.075, h, t_.accent, std::nullopt, true, "TextCaseAccent_" + n);
            const QString label = item.source_label.isEmpty() ? QStringLiteral("参考案例") : item.source_label;
            text(slide, CARD_TEXT_LEFT_INCHES, y + 0.13, 4.2, 0.2, QStringLiteral("来源｜") + label,
                 {.size = 8.5, .bold = true, .color = t_.accent}, "TextCaseSource_" + n);
            text(slide, CARD_TEXT_LEFT_INCHES, y + 0.37, 11.56, 0.29, item.title, {.size = 11.2, .bold = true},
                 "TextCaseTitle_" + n);
            for (std::size_t c = 0; c < groups[i].size(); ++c) {
                const auto& group = groups[i][c];
                // A heading with nothing under it would promise what the case does not hold.
                if (group.rows.isEmpty()) continue;
                // The position comes from c, so a skipped group leaves its column blank and the
                // others keep their places.
                const double left = CARD_TEXT_LEFT_INCHES + static_cast<double>(c) * (column + CASE_GROUP_GAP_INCHES);
                const QString id = n + u'_' + QString::number(c);
                text(slide, left, y + 0.78, column, 0.22, group.title,
                     {.size = 9.1, .bold = true, .color = group.color}, "TextCaseGroupTitle_" + id);
                text(slide, left, y + CASE_GROUP_BODY_TOP_INCHES, column,
                     std::max(0.2, h - CASE_GROUP_BODY_TOP_INCHES - CASE_GROUP_BODY_BOTTOM_INCHES),
                     group.rows.join(u'\n'),
                     {.size = CASE_GROUP_BODY_BOX.size_points,
                      .color = t_.muted,
                      .line_spacing = CASE_GROUP_LINE_SPACING},
                     "TextCaseGroupBody_" + id);
            }
            // The same 0.18 that went into `gaps` above; the two must agree for the stack to stay
            // centred.
            y += h + 0.18;
        }
    }

    // Shares one slide between compact blocks above and cases below; the height given to the
    // blocks decides where the cases start.
    void compact_content_cases(Slide& slide, const AnalysisPptxSlideSpec& planned) {
        double content_height = 0;
        for (const auto& block : planned.blocks) content_height += _block_height(block, true);
        // The gaps are those content() uses in compact mode. The test on the size avoids the
        // unsigned 0 - 1.
        if (planned.blocks.size() > 1) content_height += 0.04 * static_cast<double>(planned.blocks.size() - 1);
        // Keeps the split within bounds. Blocks held to 2.2 leave the cases 3.42 inches from 3.44
        // down, and blocks at 2.72 leave 2.90 from 3.96 down.
        content_height = std::clamp(content_height, 2.2, 2.72);
        content(slide, planned.blocks, 1.08, content_height, true);
        const double top = 1.08 + content_height + 0.16;
        const double height = std::max(1.0, 6.86 - top);
        // A single usable picture sends all cases to the picture grid, where those without one get
        // a text body. An empty list goes there too and draws nothing.
        const bool any_image = std::any_of(planned.cases.begin(), planned.cases.end(),
                                           [](const AnalysisPptxCase& c) { return existing_file(c.image_path); });
        if (!planned.cases.empty() && !any_image) {
            text_cases(slide, planned.cases, top, height);
        } else {
            image_cases(slide, planned.cases, top, height);
        }
    }

    void scores(Slide& slide, const AnalysisPptxSlideSpec& planned) {
        text(slide, 0.66, 0.92, 12.0, 0.22, planned.subtitle, {.size = 8.8, .bold = true, .color = t_.warning},
             "ScoreDisclaimer");
        for (std::size_t i = 0; i < planned.score_items.size(); ++i) {
            const auto& item = planned.score_items[i];
            const QString n = QString::number(i);
            // Rows of 0.97 follow each other at 1.09. Five end at 6.57, above the footer line at
            // 7.04, and a sixth would end at 7.66, so a slide has room for five.
            const double t = 1.24 + static_cast<double>(i) * 1.09;
            box(slide, 0.64, t, 12.04, 0.97, t_.surface, t_.line, false, "ScoreRow_" + n);
            text(slide, 0.88, t + 0.16, 1.65, 0.3, item.name, {.size = 11, .bold = true}, "ScoreName_" + n);
            text(slide, 2.48, t + 0.16, 0.62, 0.3, QStringLiteral("%1/10").arg(item.score),
                 {.size = 10.5, .bold = true, .color = t_.accent, .alignment = Alignment::Right}, "ScoreValue_" + n);
            box(slide, 3.28, t + 0.23, 3.18, 0.17, t_.surface_alt, std::nullopt, true, "ScoreTrack_" + n);
            // A score of 0 draws no bar, which avoids a shape of zero width. A score of 7 fills
            // 3.18 * 0.7 = 2.226 inches; the fill stays inside the track for scores up to 10.
            if (item.score > 0) {
                box(slide, 3.28, t + 0.23, 3.18 * item.score / 10.0, 0.17, t_.accent, std::nullopt, true,
                    "ScoreFill_" + n);
            }
            text(slide, 6.78, t + 0.13, 5.6, 0.62, QStringLiteral("依据：") + item.rationale,
                 {.size = 8.7, .color = t_.muted, .line_spacing = 0.95}, "ScoreRationale_" + n);
        }
    }

    void palette(Slide& slide, const AnalysisPptxSlideSpec& planned) {
        const double width = COLOR_CARD_WIDTH_INCHES;
        const double padding = COLOR_CARD_PADDING_INCHES;
        const double inner = COLOR_DETAILS_BOX.width_inches;
        for (std::size_t i = 0; i < planned.colors.size(); ++i) {
            const auto& color = planned.colors[i];
            const QString n = QString::number(i);
            // Four cards to a row: the fifth colour (i = 4) starts the second row at the left.
            const double left = CARD_LEFT_INCHES + static_cast<double>(i % 4) * (width + COLOR_CARD_GAP_INCHES);
            const double top = BODY_AREA_TOP_INCHES + static_cast<double>(i / 4) * 2.87;
            box(slide, left, top, width, 2.62, t_.surface, t_.line, false, "ColorCard_" + n);
            // A value that is not six hex digits shows as a black chip through draw_color(), while
            // the text below prints it as it was given.
            box(slide, left + padding, top + padding, inner, 0.87, color.hex_color, std::nullopt, true,
                "ColorChip_" + n);
            text(slide, left + padding, top + 1.18, inner, 0.27, color.name, {.size = 10.5, .bold = true},
                 "ColorName_" + n);
            text(slide, left + padding, top + 1.48, inner, 0.22, color.hex_color, {.size = 8.5, .color = t_.muted},
                 "ColorHex_" + n);
            text(slide, left + padding, top + 1.76, inner, 0.63,
                 _wrap_joinable_rows(color.details, 48, COLOR_DETAILS_BOX).join(u'\n'),
                 {.size = COLOR_DETAILS_BOX.size_points, .color = t_.muted}, "ColorDetails_" + n);
        }
    }

    // Gives an empty text if neither opportunity nor risk is set. matrix() then draws no badge,
    // whereas palette_matrix() still places an empty box.
    static QString matrix_badge(const AnalysisPptxMatrixItem& item) {
        QStringList parts;
        if (!item.opportunity.isEmpty()) parts << QStringLiteral("机会：") + item.opportunity;
        if (!item.risk.isEmpty()) parts << QStringLiteral("风险：") + item.risk;
        return parts.join(QStringLiteral("  "));
    }

    void matrix(Slide& slide, const AnalysisPptxSlideSpec& planned) {
        text(slide, 0.66, 0.91, 2.0, 0.18, QStringLiteral("机会较高"), {.size = 8.5, .bold = true, .color = t_.olive});
        text(slide, 10.68, 0.91, 2.0, 0.18, QStringLiteral("风险需验证"),
             {.size = 8.5, .bold = true, .color = t_.warning, .alignment = Alignment::Right});
        for (std::size_t i = 0; i < planned.matrix_items.size(); ++i) {
            const auto& item = planned.matrix_items[i];
            const QString n = QString::number(i);
            // Cells are 5.91 wide at a pitch of 6.13, which leaves 0.22 between them. Two rows of
            // 2.62 end at 6.55, so four items fit above the footer.
            const double left = 0.64 + static_cast<double>(i % 2) * 6.13;
            const double top = 1.08 + static_cast<double>(i / 2) * 2.85;
            box(slide, left, top, 5.91, 2.62, MATRIX_FILLS[static_cast<qsizetype>(i % 4)], t_.line, false,
                "MatrixCell_" + n);
            text(slide, left + 0.24, top + 0.2, 5.43, 0.33, item.title, {.size = 12, .bold = true}, "MatrixTitle_" + n);
            const QString badge = matrix_badge(item);
            if (!badge.isEmpty()) {
                text(slide, left + 0.24, top + 0.6, 5.43, 0.26, badge, {.size = 9, .bold = true, .color = t_.accent},
                     "MatrixBadge_" + n);
            }
            text(slide, left + 0.24, top + 0.94, MATRIX_BODY_BOX.width_inches, 1.41,
                 _wrap_joinable_rows(item.lines, 102, MATRIX_BODY_BOX).join(u'\n'),
                 {.size = MATRIX_BODY_BOX.size_points, .color = t_.muted}, "MatrixBody_" + n);
        }
    }

    void palette_matrix(Slide& slide, const AnalysisPptxSlideSpec& planned) {
        const int count = std::max<int>(1, static_cast<int>(planned.colors.size()));
        // Divides the full width of 12.04 among the colours after taking off the gaps: four
        // colours get 2.905 each and a single one gets it all. The minimum count of 1 avoids a
        // division by zero.
        const double width = (12.04 - 0.14 * (count - 1)) / count;
        for (std::size_t i = 0; i < planned.colors.size(); ++i) {
            const auto& color = planned.colors[i];
            const QString n = QString::number(i);
            const double left = 0.64 + static_cast<double>(i) * (width + 0.14);
            box(slide, left, 1.08, width, 1.45, t_.surface, t_.line, false, "ColorCard_" + n);
            box(slide, left + 0.12, 1.2, width - 0.24, 0.48, color.hex_color, std::nullopt, true, "ColorChip_" + n);
            text(slide, left + 0.12, 1.78, width - 0.24, 0.2, color.name, {.size = 8.5, .bold = true},
                 "ColorName_" + n);
            text(slide, left + 0.12, 2.01, width - 0.24, 0.36,
                 _wrap_joinable_rows(color.details, 36, AnalysisPptxTextBox{width - 0.24, 6.8}).join(u'\n'),
                 {.size = 6.8, .color = t_.muted, .line_spacing = 0.9}, "ColorDetails_" + n);
        }
        for (std::size_t i = 0; i < planned.matrix_items.size(); ++i) {
            const auto& item = planned.matrix_items[i];
            const QString n = QString::number(i);
            const double left = 0.64 + static_cast<double>(i % 2) * 6.13;
            // Starts below the colour cards, which end at 1.08 + 1.45 = 2.53. The second row of
            // cells ends at 6.54.
            const double top = 2.78 + static_cast<double>(i / 2) * 1.98;
            box(slide, left, top, 5.91, 1.78, MATRIX_FILLS[static_cast<qsizetype>(i % 4)], t_.line, false,
                "MatrixCell_" + n);
            text(slide, left + 0.22, top + 0.13, 5.47, 0.24, item.title, {.size = 9.5, .bold = true},
                 "MatrixTitle_" + n);
            text(slide, left + 0.22, top + 0.42, 5.47, 0.2, matrix_badge(item),
                 {.size = 7.6, .bold = true, .color = t_.accent}, "MatrixBadge_" + n);
            text(slide, left + 0.22, top + 0.69, COMPACT_MATRIX_BODY_BOX.width_inches, 0.86,
                 _wrap_joinable_rows(item.lines, 104, COMPACT_MATRIX_BODY_BOX).join(u'\n'),
                 {.size = COMPACT_MATRIX_BODY_BOX.size_points, .color = t_.muted, .line_spacing = 0.9},
                 "MatrixBody_" + n);
        }
    }

    void sources(Slide& slide, const AnalysisPptxSlideSpec& planned) {
        text(slide, 0.66, 0.92, 11.9, 0.24, planned.subtitle, {.size = 8.5, .color = t_.muted}, "SourceMethod");
        const int count = std::max<int>(1, static_cast<int>(planned.sources.size()));
        // Six sources would allow 0.887 each and are held to 0.86; seven get about 0.749. The
        // texts sit at fixed offsets and reach 0.66 into a card, which seven rows still hold.
        const double row = std::min(0.86, (5.72 - 0.08 * (count - 1)) / count);
        for (std::size_t i = 0; i < planned.sources.size(); ++i) {
            const auto& source = planned.sources[i];
            const QString n = QString::number(i);
            const double t = 1.18 + static_cast<double>(i) * (row + 0.08);
            box(slide, 0.64, t, 12.04, row, t_.surface, t_.line, false, "SourceCard_" + n);
            text(slide, 0.88, t + 0.1, 5.45, 0.24, source.title, {.size = 10.2, .bold = true}, "SourceTitle_" + n);
            text(slide, 6.45, t + 0.1, 2.25, 0.22,
                 source.domain.isEmpty() ? QStringLiteral("来源域名未提供") : source.domain,
                 {.size = 8.5, .color = t_.olive}, "SourceDomain_" + n);
            text(slide, 8.82, t + 0.1, 2.18, 0.22,
                 source.retrieved_at.isEmpty() ? QStringLiteral("检索日期未提供") : source.retrieved_at,
                 {.size = 8.2, .color = t_.muted}, "SourceDate_" + n);
            text(slide, 0.88, t + 0.43, 9.92, 0.22,
                 QStringLiteral("引用关系：") + (source.cited_sections.isEmpty()
                                                     ? QStringLiteral("报告正文")
                                                     : source.cited_sections.join(QStringLiteral("、"))),
                 {.size = 8.0, .color = t_.muted}, "SourceCitation_" + n);
            // The link is set on the run that text() returns. The label is a single line, so that
            // one run is all of the text that can be clicked.
            Run link =
                text(slide, 11.0, t + 0.36, 1.36, 0.3, QStringLiteral("打开来源 ↗"),
                     {.size = 8.7, .bold = true, .color = t_.accent, .alignment = Alignment::Right}, "SourceLink_" + n);
            link.set_hyperlink(source.url);
        }
    }

    AnalysisReportPptxExporter& o_;
    const AnalysisPptxTheme& t_;
    Presentation& presentation_;
};

// ---- exporter ------------------------------------------------------------------------------------

AnalysisReportPptxExporter::AnalysisReportPptxExporter(const AnalysisReport& report, const AnalysisPptxTheme& theme)
    : report_(analysis_report_view(report)), theme_(theme) {
    init();
}

// Both constructors bring the report into the same view first, so planning and drawing need not
// know which form it came in.
AnalysisReportPptxExporter::AnalysisReportPptxExporter(const Json& report, const AnalysisPptxTheme& theme)
    : report_(analysis_report_view(report)), theme_(theme) {
    init();
}

AnalysisReportPptxExporter::~AnalysisReportPptxExporter() = default;

// Plans the slides once for the life of the exporter. An empty plan throws from the constructor,
// so an exporter that exists has at least one slide to draw.
void AnalysisReportPptxExporter::init() {
    plan_ = plan_analysis_report_slides(report_);
    if (plan_.empty()) throw AnalysisPptxExportError(QStringLiteral("分析报告没有可导出的内容。"));
    report_name_ = _scalar_text(_field(report_, {"report_title", "title", "module_title"}));
    if (report_name_.isEmpty()) report_name_ = QStringLiteral("AI 分析报告");
}

// Draws the deck on the first call and returns the same one afterwards. The exporter owns it, so
// the reference is good only as long as the exporter lives.
const Presentation& AnalysisReportPptxExporter::build() {
    if (built_) return *presentation_;
    // A failed attempt leaves nothing half drawn behind for the next one.
    presentation_ = std::make_unique<Presentation>();
    // The counters and warnings belong to one attempt; without this reset a retry after a failure
    // would add to the numbers of the failed one.
    shapes_ = pictures_ = texts_ = 0;
    warnings_.clear();
    try {
        presentation_->set_slide_size(inches_to_emu(theme_.width_inches), inches_to_emu(theme_.height_inches));
        presentation_->core_properties().title = report_name_;
        presentation_->core_properties().subject =
            _report_is_mock(report_)      ? QStringLiteral("栖木 AI 分析中心本地演示深度报告")
            : _report_is_gateway(report_) ? QStringLiteral("栖木 AI 分析中心栖木商业 AI Gateway 分析报告")
                                          : QStringLiteral("栖木 AI 分析中心 Gemini 真实分析报告");
        Drawing drawing(*this, *presentation_);
        const int total = static_cast<int>(plan_.size());
        // The slide total is known from the plan, so page 1 can already show it.
        for (int i = 0; i < total; ++i) drawing.draw(plan_[static_cast<std::size_t>(i)], i + 1, total);
    } catch (const EditablePptxExportError& e) {
        // Handlers are tried in the order written, so this one stands before the broader ones and
        // passes message and kind on without the general prefix.
        throw AnalysisPptxExportError(e.message(), e.kind());
    } catch (const Error& e) {
        throw AnalysisPptxExportError(QStringLiteral("生成可编辑 PPTX 时发生错误：") + e.message());
    } catch (const std::exception& e) {
        // Other standard exceptions keep their technical detail next to the message shown.
        throw with_detail(AnalysisPptxExportError(QStringLiteral("生成可编辑 PPTX 时发生错误：") + error_message(e)),
                          error_detail(e));
    }
    // Set last, so an attempt that threw is not taken for a finished deck and the next call starts
    // over.
    built_ = true;
    return *presentation_;
}

AnalysisPptxExportResult AnalysisReportPptxExporter::export_to(const QString& destination) {
    // Drawing comes before anything is written, so a deck that cannot be drawn leaves the
    // destination untouched. Its errors are already of the exporter's type and need no
    // translation.
    const Presentation& presentation = build();
    PptxFileVerification verification;
    try {
        verification = save_presentation_atomic(presentation, destination);
    } catch (const EditablePptxExportError& e) {
        throw AnalysisPptxExportError(e.message(), e.kind());
    } catch (const Error& e) {
        throw AnalysisPptxExportError(QStringLiteral("生成可编辑 PPTX 时发生错误：") + e.message(), e.kind());
    } catch (const std::exception& e) {
        throw with_detail(AnalysisPptxExportError(QStringLiteral("生成可编辑 PPTX 时发生错误：") + error_message(e)),
                          error_detail(e));
    }
    // Path, slide count, size and checksum come from the verification of the saved file, the rest
    // from drawing. A second export returns the same counts, since build() does not draw again.
    return {verification.path,       verification.slide_count, shapes_,  pictures_, texts_,
            verification.size_bytes, verification.sha256,      warnings_};
}

AnalysisPptxExportResult export_analysis_report_pptx(const AnalysisReport& report, const QString& destination,
                                                     const AnalysisPptxTheme& theme) {
    // The temporary exporter lives to the end of this statement, and the result is returned by
    // value, so nothing refers back to it.
    return AnalysisReportPptxExporter(report, theme).export_to(destination);
}

AnalysisPptxExportResult export_analysis_report_pptx(const Json& report, const QString& destination,
                                                     const AnalysisPptxTheme& theme) {
    return AnalysisReportPptxExporter(report, theme).export_to(destination);
}

// ---- default file name ---------------------------------------------------------------------------

namespace {

// Joins the module name, a part that depends on the module and the date with underscores. Modules
// other than trend and brand get only name and date.
QString default_filename(const AnalysisReportView& report, const std::optional<QDateTime>& now) {
    const QString module_key = _scalar_text(_field(report, {"module_key"}));
    QString module = _scalar_text(_field(report, {"module_title"}));
    if (module.isEmpty()) {
        static const QHash<QString, QString> titles = {{"trend", "流行趋势雷达"},
                                                       {"brand", "品牌DNA分析"},
                                                       {"hot_product", "爆款DNA分析"},
                                                       {"selling_points", "新款卖点分析"}};
        // An unknown key gives "AI分析报告", which the suffix step below then shortens to "AI分析".
        module = titles.value(module_key, QStringLiteral("AI分析报告"));
    }
    // The longer suffix has to be tried first: it ends in the shorter one, and cutting only that
    // would leave "深度" behind. After one cut the loop stops.
    for (const QString& suffix : {QStringLiteral("深度报告"), QStringLiteral("报告")}) {
        if (module.endsWith(suffix)) {
            module.chop(suffix.size());
            break;
        }
    }
    QStringList parts{python_strip(module)};

    const Json scope = _field(report, {"scope"});
    // Returns an empty text if the scope is not an object or lacks the key, so the callers can
    // simply try the next source.
    auto scope_entry = [&](const char* key) {
        if (!scope.is_object()) return QString();
        const auto it = scope.find(key);
        return it == scope.end() ? QString() : _scalar_text(*it);
    };
    if (module_key == QLatin1String("trend")) {
        parts << _scalar_text(_field(report, {"analysis_type", "report_type"}));
        QString range = scope_entry("分析时间范围");
        if (range.isEmpty()) range = scope_entry("目标季");
        if (range.isEmpty()) range = _scalar_text(_field(report, {"analysis_scope", "time_range", "target_season"}));
        // With Unicode properties on, \s also matches the ideographic space that Chinese text may
        // contain.
        range.remove(QRegularExpression(QStringLiteral("\\s"), QRegularExpression::UseUnicodePropertiesOption));
        parts << range;
    } else if (module_key == QLatin1String("brand")) {
        QString subject = _scalar_text(_field(report, {"subject_name", "brand_name"}));
        if (subject.isEmpty()) {
            const Json metadata = _field(report, {"metadata"});
            if (metadata.is_object()) {
                // Looked up only if the report itself names no subject.
                if (const auto it = metadata.find("brand_name"); it != metadata.end()) subject = _scalar_text(*it);
            }
        }
        parts << subject;
    }

    QString date;
    // A time passed in wins over the report's own timestamp, and today's date is the last resort.
    if (now) {
        date = now->toString(QStringLiteral("yyyyMMdd"));
    } else {
        // The separators are optional, so dashed, slashed and plain eight-digit dates all match,
        // anywhere in the text. Only years beginning with 20 are recognised.
        static const QRegularExpression stamp(QStringLiteral(R"((20\d{2})[-/]?(\d{2})[-/]?(\d{2}))"));
        const auto match = stamp.match(_scalar_text(_field(report, {"generated_at", "created_at"})));
        date = match.hasMatch() ? match.captured(1) + match.captured(2) + match.captured(3)
                                : QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    }
    parts << date;
    // Removes the parts that came out empty, which would otherwise leave double underscores in the
    // name.
    parts.removeAll(QString());
    // The extension is added after cleaning, so whatever the cleaning does to the name cannot
    // touch it.
    return sanitize_pptx_filename(parts.join(u'_'), QStringLiteral("AI分析报告")) + QStringLiteral(".pptx");
}

}  // namespace

QString default_analysis_pptx_filename(const AnalysisReport& report, std::optional<QDateTime> now) {
    return default_filename(analysis_report_view(report), now);
}

QString default_analysis_pptx_filename(const Json& report, std::optional<QDateTime> now) {
    return default_filename(analysis_report_view(report), now);
}

}  // namespace qimu
