#pragma once

#include <optional>
#include <utility>

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include "ai/ppt/ai_ppt_models.h"

namespace qimu {

inline constexpr double SLIDE_WIDTH_IN = 13.333;
inline constexpr double SLIDE_HEIGHT_IN = 7.5;

// A rectangle on the 16:9 page, in inches from the top left.
struct Zone {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

struct PptTheme {
    QString theme_id;
    QString name;
    QString description;
    QString background;
    QString surface;
    QString title_color;
    QString body_color;
    QString muted_color;
    QString accent;
    QString secondary_accent;
    QString font_title;
    QString font_body;
    int title_size = 0;
    int body_size = 0;
    double radius = 0;
    double spacing = 0;
    double line_width = 0;
    QString composition;
};

struct LayoutDefinition {
    QString layout_type;
    QString name;
    Zone title_zone;
    QList<Zone> body_zones;
    QList<Zone> image_zones;
    int max_title_chars = 0;
    int max_body_chars = 0;
    int max_bullets = 0;
    QString use_case;
    QString capacity;
    QString overflow = QStringLiteral("split");
    QString renderer;
};

struct LayoutContentContract {
    QString layout_type;
    QStringList required_fields;
    QStringList allowed_fields;
    int max_title_length = 0;
    int max_subtitle_length = 90;
    int min_bullets = 0;
    int max_bullets = 0;
    int max_body_length = 0;
    int image_slot_count = 0;
    bool supports_emphasis = true;
    bool supports_notes = true;
    QString overflow_strategy;
    QString capacity_label;

    int max_title_chars() const { return max_title_length; }
    int max_subtitle_chars() const { return max_subtitle_length; }
    int max_body_chars() const { return max_body_length; }
};

// Registries keep their key order: the pickers and galleries show them as listed.
template <class T>
using Registry = QList<std::pair<QString, T>>;
using ThemeRegistry = Registry<PptTheme>;
using LayoutRegistry = Registry<LayoutDefinition>;
using ContractRegistry = Registry<LayoutContentContract>;

extern const ThemeRegistry THEMES;
extern const LayoutRegistry LAYOUTS;
extern const ContractRegistry LAYOUT_CONTENT_CONTRACTS;

// Throws PptValidationError naming an unknown id.
const PptTheme& theme(const QString& theme_id);
const LayoutDefinition& layout(const QString& layout_type);
const LayoutContentContract& content_contract(const QString& layout_type);

// A slide or theme colour as the preview and the export both read it: trimmed, an optional "#", then
// three (each digit doubled) or six hexadecimal digits. Anything else, empty included, is nothing.
std::optional<QColor> read_slide_color(const QString& text);
QColor slide_color(const QString& text, const QColor& fallback);

// The texts a slide shows in its body, as the preview and the export both take them: its trimmed
// non-empty bullets, then its body; the subtitle alone when that gives nothing; at most ten.
QStringList slide_body_values(const PptSlide& slide);

// How many of a slide's body values its layout draws, in the preview and in the export alike: a
// process or timeline as many steps as its layout holds (six), a matrix four, an agenda or the two
// columns every value, the other layouts with a body five. The hidden-body layouts draw none.
qsizetype shown_body_value_limit(const LayoutDefinition& layout);
// The body values its layout draws: the first `shown_body_value_limit` of `slide_body_values`.
QStringList slide_shown_values(const PptSlide& slide, const LayoutDefinition& layout);
// The body values (bullets, then the body) that the slide's layout will not draw: the quality check
// names them, since they appear neither on the slide nor in the speaker notes.
QStringList undrawn_body_values(const PptSlide& slide);

// Fixed decorations drawn by the preview and the export alike.
inline constexpr Zone TECH_CORNER_ZONE{12.82, 0, 0.513, 2.2};
inline constexpr Zone BUSINESS_TOP_BAR_ZONE{0, 0, 13.333, 0.11};
inline constexpr Zone BUSINESS_RULE_ZONE{11.95, 0.34, 0.72, 0.06};
inline constexpr Zone FASHION_RULE_ZONE{0.55, 0, 0.025, 7.12};
inline constexpr Zone FASHION_RING_ZONE{11.45, 0.42, 1.15, 1.15};
inline constexpr Zone MINIMAL_TITLE_RULE_ZONE{0.72, 1.36, 1.12, 0.025};
inline constexpr Zone COVER_ACCENT_ZONE{10.65, 0, 2.683, 7.12};
inline constexpr Zone CLOSING_DISC_ZONE{10.45, 0.65, 2.0, 2.0};

// Title sizes a layout allows: its theme's title size (at least 35 pt) down to this.
inline constexpr int TITLE_MIN_POINTS = 20;
// The title text box keeps this inset on every side.
inline constexpr double TITLE_MARGIN_INCHES = 0.04;

// How a slide title is set, the same in the preview and in the export: in the layout's title zone
// cut short of any decoration it would run into, at the largest allowed size at which it fits that
// box, on one line where it can and wrapped where the box is tall enough for more. A title too
// long for the smallest size keeps that size and all its lines.
struct SlideTitleFit {
    Zone box;
    int size_points = 0;
    QStringList lines;
    bool too_long = false;  // its lines overrun the box even at the smallest size
};
SlideTitleFit fit_slide_title(const QString& title, const PptTheme& theme, const LayoutDefinition& layout);

// Body text as the preview and the export both set it: its lines at `points` in a text box whose
// inner width is `width_inches`, broken where the export breaks them. The export writes the breaks
// into the deck, so that every office suite and the preview keep the same lines; a line that ends
// at blanks keeps them, so that the lines put together read as written.
// A row may end in a Chinese pause or stop mark that hangs past the width, where the row would
// otherwise part the word or number before it (core/line_breaks.h); `hung` is set when one does.
// An office suite sets such a row whole only where its own measure fits the box, so the fits take
// a smaller size where one hangs, down to their floor.
QStringList wrap_slide_text(const QString& text, double points, double width_inches, const QString& family,
                            bool bold = false, bool* hung = nullptr);

// A bullet block's paragraphs ("•  value", or "01  value" numbered), each as its lines, in a box of
// `box_width_inches` with the bullet margin on each side.
inline constexpr double BULLET_MARGIN_INCHES = 0.08;
QList<QStringList> wrap_slide_bullets(const QStringList& values, bool numbered, double points, double box_width_inches,
                                      const QString& family, bool* hung = nullptr);

// The export's boxes that hold body text; the preview sets its lines by them.
inline constexpr double BODY_TEXT_MARGIN_INCHES = 0.04;
// The bullets inside the rounded panel of a content slide.
constexpr Zone content_bullet_box(const Zone& body) {
    return {body.left + 0.25, body.top + 0.25, body.width - 0.5, body.height - 0.5};
}
// The bullets of one column; a comparison column keeps room above them for its label.
constexpr Zone column_bullet_box(const Zone& column, bool comparison) {
    return comparison ? Zone{column.left + 0.2, column.top + 0.85, column.width - 0.4, column.height - 1.0}
                      : Zone{column.left + 0.2, column.top + 0.25, column.width - 0.4, column.height - 0.5};
}
constexpr Zone comparison_label_box(const Zone& column) {
    return {column.left + 0.25, column.top + 0.2, column.width - 0.5, 0.5};
}
// Width of each of `count` steps of a process or timeline in the body zone, and the width of its
// text box.
constexpr double step_width(const Zone& body, qsizetype count) { return (body.width - 0.7) / double(count); }
constexpr double step_text_box_width(const Zone& body, qsizetype count, bool timeline) {
    return timeline ? step_width(body, count) : step_width(body, count) - 0.24;
}
inline constexpr double MATRIX_GAP_INCHES = 0.18;
constexpr double matrix_text_box_width(const Zone& body) { return (body.width - MATRIX_GAP_INCHES) / 2 - 0.36; }
inline constexpr double CARD_GAP_INCHES = 0.18;
constexpr double card_width(const Zone& body, qsizetype count) {
    return (body.width - CARD_GAP_INCHES * double(count - 1)) / double(count);
}
constexpr double card_text_box_width(const Zone& body, qsizetype count) { return card_width(body, count) - 0.36; }
// Text sizes of the export's body texts, in points.
inline constexpr double STEP_TEXT_POINTS = 16;
inline constexpr double MATRIX_TEXT_POINTS = 18;
inline constexpr double CARD_NUMBER_POINTS = 22;
inline constexpr double CARD_TEXT_POINTS = 17;
inline constexpr double COMPARISON_LABEL_POINTS = 20;
inline constexpr double IMAGE_LABEL_POINTS = 16;
inline constexpr double IMAGE_LABEL_MARGIN_INCHES = 0.28;

// How the steps of a process slide are set, the same in the preview and in the export: every step
// in a box of one shared height, its text at one shared size. The boxes grow downwards from their
// usual place to hold the longest step at 16 pt, up to the body zone's height; when that is not
// enough the text gets smaller, down to 12 pt, which still reads on a projected page. A step too
// long even then keeps that size and all its lines and is named in `too_long`.
inline constexpr double STEP_TEXT_MIN_POINTS = 12;
struct ProcessStepsFit {
    QStringList values;  // the steps drawn: the body values, or "待补充", at most six
    double size_points = STEP_TEXT_POINTS;
    QList<Zone> boxes;       // the rounded step boxes
    QList<Zone> text_boxes;  // each step's text box inside its step box, with body text margins
    QList<QStringList> lines;
    double connector_y = 0;  // the line joining the steps runs through the boxes' middles
    double connector_left = 0;
    double connector_right = 0;
    QList<qsizetype> too_long;  // 0-based steps whose lines overrun their box at the smallest size
};
ProcessStepsFit fit_process_steps(const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout);

// How the nodes of a timeline are set, the same in the preview and in the export: a dot per step on
// one line, the text of even steps above it and of odd steps below, every text box of one shared
// height and its text at one shared size. The boxes grow from their usual 0.8 in to hold the longest
// step at 16 pt, the line moving down to make room above it, until the two rows of boxes fill the
// body zone; when that is not enough the text gets smaller, down to 12 pt. A step too long even then
// keeps that size and all its lines and is named in `too_long`.
struct TimelineStepsFit {
    QStringList values;  // the steps drawn: the body values, or "待补充", at most six
    double size_points = STEP_TEXT_POINTS;
    QList<Zone> nodes;       // the dots on the line
    QList<Zone> text_boxes;  // each step's text box, with body text margins
    QList<QStringList> lines;
    double connector_y = 0;
    double connector_left = 0;
    double connector_right = 0;
    QList<qsizetype> too_long;  // 0-based steps whose lines overrun their box at the smallest size
};
TimelineStepsFit fit_timeline_steps(const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout);

// Checks that the three tables agree with the vocabularies and each other; the shipped tables are
// checked once before the first lookup. Throws PptValidationError.
void validate_layout_registry(const LayoutRegistry& layouts = LAYOUTS, const ThemeRegistry& themes = THEMES,
                              const ContractRegistry& contracts = LAYOUT_CONTENT_CONTRACTS);

}  // namespace qimu
