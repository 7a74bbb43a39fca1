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
};
SlideTitleFit fit_slide_title(const QString& title, const PptTheme& theme, const LayoutDefinition& layout);

// Checks that the three tables agree with the vocabularies and each other; the shipped tables are
// checked once before the first lookup. Throws PptValidationError.
void validate_layout_registry(const LayoutRegistry& layouts = LAYOUTS, const ThemeRegistry& themes = THEMES,
                              const ContractRegistry& contracts = LAYOUT_CONTENT_CONTRACTS);

}  // namespace qimu
