#pragma once

#include <utility>

#include <QList>
#include <QString>
#include <QStringList>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_models.h"

namespace qimu {

// Body text gets smaller no further than this: it still reads on a projected page.
inline constexpr double BODY_TEXT_MIN_POINTS = 12;
// Bullet paragraphs are set at 1.1 times the line height with 10 pt after each.
inline constexpr double BULLET_LINE_SPACING = 1.1;
inline constexpr double BULLET_SPACE_AFTER_POINTS = 10;
// Text boxes and their panels grow downwards no further than this, clear of the footer rule.
inline constexpr double TEXT_BOTTOM_LIMIT_INCHES = 6.95;
// The lead text of a cover, section or closing slide.
inline constexpr double COVER_SUBTITLE_POINTS = 24;
inline constexpr double COVER_EMPHASIS_POINTS = 14;
inline constexpr double LEAD_TEXT_POINTS = 22;
inline constexpr double AGENDA_TEXT_POINTS = 20;
inline constexpr double COLUMN_TEXT_POINTS = 17;
inline constexpr double IMAGE_TEXT_POINTS = 18;

// One text box of a slide, as the preview draws it and the export writes it: its box (the margin
// inside it), its size and each value's lines.
struct FittedText {
    QString name;  // the exported shape's name
    Zone box;
    double margin = BODY_TEXT_MARGIN_INCHES;
    double size_points = 0;
    bool bullets = false;        // paragraphs at BULLET_LINE_SPACING, BULLET_SPACE_AFTER_POINTS apart
    bool center_across = false;  // else from the left
    bool middle = false;         // set in the box's middle, else from its top
    bool muted = false;          // in the theme's muted colour, else its body colour
    QStringList values;          // one paragraph each
    QList<QStringList> lines;    // each value's lines
    // 0-based values whose lines run past the box even at the smallest size; they keep that size
    // and all their lines.
    QList<qsizetype> outside;
};

// The body texts of a slide and the panels behind them (a content panel, the two columns, the
// cards or the cells, in order), the same for the preview, the export and the quality check. The
// text gets a box of its usual size at its usual size where it fits; else the box and its panel
// grow downwards where the layout has room, up to TEXT_BOTTOM_LIMIT_INCHES; then the text gets
// smaller, down to BODY_TEXT_MIN_POINTS. Texts that share a row (columns, cards, cells) share
// their size and their height. Process and timeline slides have their own fits; they give none.
struct SlideTextFit {
    QList<Zone> panels;
    QList<FittedText> texts;
};
SlideTextFit fit_slide_texts(const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout);

// What an empty picture frame says: the slot's caption, else its purpose; a layout without a slot
// says "可替换图片占位".
QString picture_placeholder_label(const ImageSlot* slot);
// The label of an empty picture frame, centred in it.
FittedText fit_picture_label(const QString& label, const PptTheme& theme, const Zone& frame);

// A text of a slide that runs past its box even at the smallest size its fit allows: the title, a
// body value, the label of a picture frame left empty, a step of a process or a node of a
// timeline. The editor's capacity line and canvas and the quality check all name these, so that
// what one says the others say.
struct TextOverflow {
    enum class Kind { Text, ProcessStep, TimelineNode };
    Kind kind = Kind::Text;
    qsizetype index = 0;  // the 0-based step or node
    QString value;        // trimmed
};
QList<TextOverflow> text_overflows(const PptSlide& slide, const PptTheme& theme);
// How a step or node that overruns its box is named, without a closing full stop.
QString long_step_message(const TextOverflow& overflow);
// The overflows as the editor lists them: one text per step or node, then the count of the rest.
QStringList text_overflow_warnings(const QList<TextOverflow>& overflows);

// Where the lines of a fitted text sit, in inches from its box's top: each line's top, and the
// height of each line.
double fitted_line_pitch_inches(const FittedText& text);
QList<double> fitted_line_tops(const FittedText& text);

// The subtitle and emphasis that a slide's layout does not draw, as ("副标题", text) and
// ("强调语句", text) pairs: a layout with a body shows its subtitle only in place of an empty body
// and never its emphasis; a section or closing slide shows its emphasis only without a subtitle.
QList<std::pair<QString, QString>> undrawn_fields(const PptSlide& slide);

}  // namespace qimu
