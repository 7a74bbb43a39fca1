#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QSet>
#include <QString>
#include <QStringList>

#include "ai/services/ai_analysis_provider.h"
#include "core/json.h"

// The shared ground of the analysis deck: plan records, reading report values as labelled lines,
// display-width wrapping for Chinese text, de-duplication and packing of text onto slides. Pure
// computation over values, so the same report always plans to the same slides.
namespace qimu {

// ---- plan records --------------------------------------------------------------------------------

struct AnalysisPptxTextBlock {
    QString title;
    QStringList lines;
    // section, scope, evidence, summary, recommendation, risk, validation or disclaimer
    QString role = QStringLiteral("section");
    bool operator==(const AnalysisPptxTextBlock&) const = default;
};

struct AnalysisPptxCase {
    QString title;
    QStringList lines;
    QString image_path;
    QString source_label;
    QStringList observed_signals;
    QStringList learnings;
    QStringList limitations;
    // A later page of a case that ran past its card: drawn as one body under the case's title.
    bool continued = false;
    bool operator==(const AnalysisPptxCase&) const = default;
};

struct AnalysisPptxColor {
    QString name;
    QString hex_color;  // "#RRGGBB", upper case
    QStringList details;
    bool operator==(const AnalysisPptxColor&) const = default;
};

struct AnalysisPptxMatrixItem {
    QString title;
    QStringList lines;
    QString opportunity;
    QString risk;
    bool operator==(const AnalysisPptxMatrixItem&) const = default;
};

struct AnalysisPptxScoreItem {
    QString name;
    int score = 0;  // 0..10
    QString rationale;
    bool operator==(const AnalysisPptxScoreItem&) const = default;
};

struct AnalysisPptxSource {
    QString source_id;
    QString title;
    QString domain;
    QString url;
    QStringList cited_sections;
    QString retrieved_at;
    bool operator==(const AnalysisPptxSource&) const = default;
};

struct AnalysisPptxSlideSpec {
    // cover, content, compact_content, compact_content_cases, cases, text_cases, scores, palette,
    // matrix, palette_matrix or sources
    QString kind;
    QString title;
    QString subtitle;
    std::vector<AnalysisPptxTextBlock> blocks;
    std::vector<AnalysisPptxCase> cases;
    std::vector<AnalysisPptxColor> colors;
    std::vector<AnalysisPptxMatrixItem> matrix_items;
    std::vector<AnalysisPptxScoreItem> score_items;
    std::vector<AnalysisPptxSource> sources;
    std::vector<std::pair<QString, QString>> metadata;
    bool operator==(const AnalysisPptxSlideSpec&) const = default;
};

// ---- reading report values -----------------------------------------------------------------------

// Known field names and their labels, in the order known fields are written out. (A leading
// underscore before a capital is reserved in C++, hence the plain names.)
extern const std::vector<std::pair<QString, QString>> FIELD_LABELS;
// Field names that never become lines.
extern const QSet<QString> SKIP_FIELDS;

// A report as the planner reads it: its `to_dict` tree, plus the derived values title,
// input_image_count, image_count, mock_status and disclaimer, readable at the top level.
struct AnalysisReportView {
    Json fields = Json::object();
    Json derived = Json::object();
};
AnalysisReportView analysis_report_view(const AnalysisReport& report);
// A plain map is read the same way (it has no derived values).
AnalysisReportView analysis_report_view(const Json& map);

bool _is_empty(const Json& value);
// The first non-empty entry among `names`; for a report view, derived values count too.
Json _field(const Json& value, const QStringList& names, const Json& fallback = nullptr);
Json _field(const AnalysisReportView& report, const QStringList& names, const Json& fallback = nullptr);
Json _sequence(const Json& value);
QString _scalar_text(const Json& value);
QStringList _flatten_value(const Json& value, const QString& label = {});
std::optional<AnalysisPptxTextBlock> _block_from_value(const Json& value, const QString& fallback_title,
                                                       const QString& role = QStringLiteral("section"));
std::vector<AnalysisPptxTextBlock> _blocks_from_field(const AnalysisReportView& report, const QStringList& names,
                                                      const QString& title, const QString& role);

// ---- display width and wrapping ------------------------------------------------------------------

// East Asian Width A, F and W count two columns, everything else one.
int _display_width(const QString& text);

// A text box of the deck: the width its lines must fit and the size of their text. The deck names
// one typeface; an office suite that lacks it sets Latin text in its default sans face, so a line
// is measured character by character in whichever of the two is wider.
struct AnalysisPptxTextBox {
    double width_inches = 0;
    double size_points = 0;
    bool bold = false;
};
double _text_width_points(const QString& text, double size_points, bool bold = false);

// Breaks fall where the column count (and the box, when given) would be exceeded, moved back to
// the last place the shared row-breaking rule (core/line_breaks.h) allows: no line starts with
// closing punctuation or ends with an opening one or a currency sign, no line ends inside a word of
// any script, a number with its decimals, unit or percent sign, an amount, a range of them or a
// file name (only one wider than a whole line is parted, by width). A quoted term stays whole, and
// a short tail (one or two characters with their closing punctuation) does not stand alone: it
// stays on its line where the box has room, else takes a few characters along to the next one. A
// break falls on blanks only where they fit the row too: an office suite that sets the rows sets
// blanks that do not fit on a row of their own.
QStringList _wrap_display_text(const QString& text, int maximum,
                               const std::optional<AnalysisPptxTextBox>& box = std::nullopt);

// Every line wrapped, the rows in order.
QStringList _wrap_lines(const QStringList& lines, int maximum,
                        const std::optional<AnalysisPptxTextBox>& box = std::nullopt);

// Rows as _wrap_lines gives them, except that a blank a break fell on stays at the end of its row
// (an office suite does not show it there), so that _join_rows puts the statement back as written
// and the deck's text reads as written. The deck writes these rows.
QStringList _wrap_joinable_rows(const QStringList& lines, int maximum,
                                const std::optional<AnalysisPptxTextBox>& box = std::nullopt);

// A statement's rows joined back into one text: a continued row's indent goes, nothing is added.
QString _join_rows(const QStringList& rows);

// ---- the deck's boxes ----------------------------------------------------------------------------
// One set of measures: the planner wraps and pages text for the boxes the renderer draws.

// The body area of a slide below its title.
inline constexpr double BODY_AREA_TOP_INCHES = 1.08;
inline constexpr double BODY_AREA_HEIGHT_INCHES = 5.78;
inline constexpr double CARD_LEFT_INCHES = 0.64;
inline constexpr double CARD_WIDTH_INCHES = 12.04;
// Text inside a full-width card starts right of its accent strip.
inline constexpr double CARD_TEXT_LEFT_INCHES = 0.88;
inline constexpr double BLOCK_COLUMN_GAP_INCHES = 0.24;

inline constexpr AnalysisPptxTextBox BLOCK_BODY_BOX{11.45, 8.2};
inline constexpr AnalysisPptxTextBox COMPACT_BLOCK_BODY_BOX{11.45, 7.0};
inline constexpr AnalysisPptxTextBox BLOCK_COLUMN_BOX{(11.45 - BLOCK_COLUMN_GAP_INCHES) / 2, 8.0};

// How far apart the rows of a text box are set, in inches: the deck's typeface sets them 1.32 em
// apart at single spacing; the faces an office suite puts in its place where it lacks it set them
// closer, so a card measured by it holds its rows everywhere.
inline constexpr double PPTX_ROW_EMS = 1.32;
constexpr double pptx_row_inches(double size_points, double line_spacing) {
    return size_points * PPTX_ROW_EMS * line_spacing / 72.0;
}
// Line spacing of the block bodies; a body starts this far below its card's top and keeps this
// much room above the card's bottom.
inline constexpr double BLOCK_ROW_INCHES = pptx_row_inches(8.2, 1.0);
inline constexpr double COMPACT_BLOCK_ROW_INCHES = pptx_row_inches(7.0, 0.9);
inline constexpr double BLOCK_COLUMN_LINE_SPACING = 0.88;
inline constexpr double BLOCK_COLUMN_ROW_INCHES = pptx_row_inches(8.0, BLOCK_COLUMN_LINE_SPACING);
inline constexpr double BLOCK_BODY_TOP_INCHES = 0.39;
inline constexpr double BLOCK_BODY_BOTTOM_INCHES = 0.11;
inline constexpr double COMPACT_BLOCK_BODY_TOP_INCHES = 0.24;
inline constexpr double COMPACT_BLOCK_BODY_BOTTOM_INCHES = 0.06;
// Two columns turn at the statement nearest half of the rows when one lies this close to it, else
// at half, the statement running on at the top of the right column.
inline constexpr qsizetype COLUMN_BALANCE_ROWS = 2;

// Image case cards, two to a row.
inline constexpr double CASE_COLUMN_GAP_INCHES = 0.24;
inline constexpr double CASE_ROW_GAP_INCHES = 0.22;
inline constexpr double CASE_CARD_WIDTH_INCHES = (CARD_WIDTH_INCHES - CASE_COLUMN_GAP_INCHES) / 2;
inline constexpr double CASE_PADDING_INCHES = 0.2;
inline constexpr double CASE_PICTURE_WIDTH_INCHES =
    2.18 < 0.38 * CASE_CARD_WIDTH_INCHES ? 2.18 : 0.38 * CASE_CARD_WIDTH_INCHES;
inline constexpr double CASE_PICTURE_GAP_INCHES = 0.18;
// A case body starts this far below its card's top and ends this much above the card's bottom.
inline constexpr double CASE_BODY_TOP_INCHES = 0.53;
inline constexpr double CASE_BODY_BOTTOM_INCHES = 0.2;
// Text column of an image case card: right of the picture box, inside the card's padding.
inline constexpr AnalysisPptxTextBox IMAGE_CASE_BODY_BOX{CASE_CARD_WIDTH_INCHES - CASE_PADDING_INCHES -
                                                             CASE_PICTURE_WIDTH_INCHES - CASE_PICTURE_GAP_INCHES -
                                                             CASE_PADDING_INCHES,
                                                         8.7};
inline constexpr AnalysisPptxTextBox TEXT_CASE_BODY_BOX{CASE_CARD_WIDTH_INCHES - 2 * CASE_PADDING_INCHES, 8.7};
inline constexpr double CASE_BODY_ROW_INCHES = pptx_row_inches(8.7, 1.04);
// The height of the image case cards of a page whose cases take `rows` rows.
constexpr double image_case_card_height(int rows, double area_height = BODY_AREA_HEIGHT_INCHES) {
    return (area_height - CASE_ROW_GAP_INCHES * (rows - 1)) / rows;
}

// A later page of a case: its statements in one body as wide as the card, under the case's title.
inline constexpr AnalysisPptxTextBox CONTINUED_CASE_BODY_BOX{11.56, 8.2};
inline constexpr int CONTINUED_CASE_COLUMNS = 240;  // the box decides
inline constexpr double CONTINUED_CASE_BODY_TOP_INCHES = 0.5;
inline constexpr double CONTINUED_CASE_BODY_BOTTOM_INCHES = 0.1;
inline constexpr double CONTINUED_CASE_LINE_SPACING = 0.96;
inline constexpr double CONTINUED_CASE_ROW_INCHES =
    pptx_row_inches(CONTINUED_CASE_BODY_BOX.size_points, CONTINUED_CASE_LINE_SPACING);
// Rows a continued card holds so that two of them share a slide.
inline constexpr int CONTINUED_CASE_ROWS = 14;

// Text case cards: three groups side by side.
inline constexpr double CASE_GROUP_GAP_INCHES = 0.18;
inline constexpr AnalysisPptxTextBox CASE_GROUP_BODY_BOX{(11.56 - 2 * CASE_GROUP_GAP_INCHES) / 3, 8.2};
// Rows a group column of the tallest text case card holds.
inline constexpr int TEXT_CASE_COLUMN_ROWS = 10;
// A group body starts this far below its card's top and keeps this much room above its bottom.
inline constexpr double CASE_GROUP_BODY_TOP_INCHES = 1.05;
inline constexpr double CASE_GROUP_BODY_BOTTOM_INCHES = 0.08;
inline constexpr double CASE_GROUP_LINE_SPACING = 0.96;
inline constexpr double CASE_GROUP_ROW_INCHES =
    pptx_row_inches(CASE_GROUP_BODY_BOX.size_points, CASE_GROUP_LINE_SPACING);

inline constexpr double COLOR_CARD_GAP_INCHES = 0.22;
inline constexpr double COLOR_CARD_WIDTH_INCHES = (CARD_WIDTH_INCHES - 3 * COLOR_CARD_GAP_INCHES) / 4;
inline constexpr double COLOR_CARD_PADDING_INCHES = 0.18;
inline constexpr AnalysisPptxTextBox COLOR_DETAILS_BOX{COLOR_CARD_WIDTH_INCHES - 2 * COLOR_CARD_PADDING_INCHES, 8.2};
inline constexpr AnalysisPptxTextBox MATRIX_BODY_BOX{5.43, 8.8};
inline constexpr AnalysisPptxTextBox COMPACT_MATRIX_BODY_BOX{5.47, 7.3};

// ---- de-duplication ------------------------------------------------------------------------------

QString _content_key(const QString& line);
QSet<QString> _content_keys_from_fields(const AnalysisReportView& report, const QStringList& names);
std::pair<std::vector<AnalysisPptxTextBlock>, QSet<QString>> _deduplicate_blocks(
    const std::vector<AnalysisPptxTextBlock>& blocks, const QSet<QString>& seen = {},
    const QSet<QString>& excluded = {});

// ---- splitting, heights and packing --------------------------------------------------------------

inline constexpr double SLIDE_TEXT_HEIGHT_INCHES = 5.87;

std::vector<AnalysisPptxTextBlock> _split_block(const AnalysisPptxTextBlock& block, int maximum_rows = 27,
                                                int maximum_width = 104,
                                                const std::optional<AnalysisPptxTextBox>& box = std::nullopt);
QStringList _columnized_block_lines(const AnalysisPptxTextBlock& block);
// Where the right column of a two-column body starts.
qsizetype _column_split(const QStringList& rows);
// Inches on the slide, as tall as the block's rows are set; a block of more than 14 lines is drawn
// in two columns. Held at the tallest card.
double _block_height(const AnalysisPptxTextBlock& block, bool compact = false);
std::vector<AnalysisPptxSlideSpec> _pack_text_slides(const QString& title,
                                                     const std::vector<AnalysisPptxTextBlock>& blocks,
                                                     bool compact = false,
                                                     std::optional<int> maximum_rows = std::nullopt);

}  // namespace qimu
